# Packet handler: pairs of TUN interfaces per endpoint, flow caches, both
# packet roads and the sweep.
target_sources(skelder_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/GeneveHandler.cc
                                   ${CMAKE_CURRENT_LIST_DIR}/InterfaceRetirement.cc)

# Each program runs the handler in its own network namespace, with the load
# balancer in a peer namespace.
foreach(part udp tun sweep memory)
  brenlo_add_gtest(skelder_handler_${part}_test
                   SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/handler_${part}_test.cc
                   LIBS skelder_core brenlo_testing NAMESPACES net mount LABELS threaded)
endforeach()
# It times the other endpoints' pauses, which other tests' device work would
# lengthen: it runs alone.
brenlo_add_gtest(skelder_handler_removal_test
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/handler_removal_test.cc
                 LIBS skelder_core brenlo_testing NAMESPACES net mount LABELS threaded SERIAL)
# Also under TSan: every thread writes each of its lines with one insertion
# into the shared debug stream.
brenlo_add_gtest(skelder_handler_log_test
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/handler_log_test.cc
                 LIBS skelder_core brenlo_testing NAMESPACES net mount LABELS threaded)

# Runs alone: it times a caller's retirement against a reader's wait.
brenlo_add_gtest(skelder_interface_retirement_test
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/interface_retirement_test.cc
                 LIBS skelder_core brenlo_testing NAMESPACES net LABELS threaded SERIAL)
# Runs alone: it counts pauses of an endpoint while the descriptors run out.
brenlo_add_gtest(skelder_handler_descriptors_test
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/handler_descriptors_test.cc
                 LIBS skelder_core brenlo_testing NAMESPACES net mount LABELS threaded SERIAL)

if(BRENLO_BENCHMARKS)
  # Not a test: run by hand, in a network namespace of its own.
  add_executable(skelder_handler_bench ${CMAKE_CURRENT_LIST_DIR}/bench/handler_bench.cc)
  target_link_libraries(skelder_handler_bench PRIVATE skelder_core brenlo_testing)
  # It replaces operator new with a counting one over malloc.
  target_compile_options(skelder_handler_bench PRIVATE
                         $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
  # Not a test either: what taking many pairs down costs.
  add_executable(skelder_removal_bench ${CMAKE_CURRENT_LIST_DIR}/bench/removal_bench.cc)
  target_link_libraries(skelder_removal_bench PRIVATE skelder_core brenlo_testing)
  # Not a test either: minutes of endpoints arriving while descriptors are short.
  add_executable(skelder_descriptor_bench ${CMAKE_CURRENT_LIST_DIR}/bench/descriptor_bench.cc)
  target_link_libraries(skelder_descriptor_bench PRIVATE skelder_core brenlo_testing)
endif()

# The health listener when listen() fails, which this program makes it do.
brenlo_add_gtest(skelder_health_listen_test
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/health_listen_test.cc
                 LIBS skelder_program brenlo_testing)
