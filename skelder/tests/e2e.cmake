# End-to-end tests: the real skelder binary in private network namespaces.
add_library(skelder_e2e_support STATIC ${CMAKE_CURRENT_LIST_DIR}/e2e_support.cc)
target_include_directories(skelder_e2e_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(skelder_e2e_support PRIVATE SKELDER_BIN="$<TARGET_FILE:skelder>")
add_dependencies(skelder_e2e_support skelder)

brenlo_add_gtest(skelder_e2e_options_test
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_options_test.cc
                 LIBS skelder_e2e_support brenlo_testing
                 NAMESPACES net mount)
brenlo_add_gtest(skelder_e2e_traffic_test
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_traffic_test.cc
                 LIBS skelder_e2e_support skelder_program skelder_core brenlo_testing
                 NAMESPACES net mount LABELS threaded SERIAL TIMEOUT 300)
target_compile_definitions(skelder_e2e_traffic_test PRIVATE
                           EXAMPLE_HOOK="${CMAKE_CURRENT_LIST_DIR}/../examples/tunnel-hook.sh")
