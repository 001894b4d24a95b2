# UDP receiver pool and multi-queue TUN interfaces.
target_sources(skelder_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/WorkerThread.cc
  ${CMAKE_CURRENT_LIST_DIR}/UDPPacketReceiver.cc
  ${CMAKE_CURRENT_LIST_DIR}/TunInterface.cc
)

# Both run in a private network namespace: they bind ports, add addresses and
# routes, and create TUN devices. The cases that time a shutdown or a
# destruction run alone.
brenlo_add_gtest(skelder_udp_receiver_test
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/udp_receiver_test.cc
                 LIBS skelder_core brenlo_testing NAMESPACES net LABELS threaded
                 ALONE *.Shutdown*)
brenlo_add_gtest(skelder_tun_interface_test
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/tun_interface_test.cc
                 LIBS skelder_core brenlo_testing NAMESPACES net LABELS threaded
                 ALONE *.DestructionRemoves*:*.FailedConstruction*)

if(BRENLO_BENCHMARKS)
  # Not a test: run by hand, it makes its own network namespace.
  add_executable(skelder_io_bench ${CMAKE_CURRENT_LIST_DIR}/bench/io_bench.cc)
  target_link_libraries(skelder_io_bench PRIVATE skelder_core brenlo_testing)
endif()
