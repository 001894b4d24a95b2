# End-to-end tests: the real skelder binary in private network namespaces.
add_library(skelder_e2e_support STATIC ${CMAKE_CURRENT_LIST_DIR}/e2e_support.cc)
target_include_directories(skelder_e2e_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(skelder_e2e_support PRIVATE SKELDER_BIN="$<TARGET_FILE:skelder>")
add_dependencies(skelder_e2e_support skelder)

brenlo_add_gtest(skelder_e2e_options_test
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_options_test.cc
                 LIBS skelder_e2e_support brenlo_testing
                 NAMESPACES net mount)
# About 80 s, nearly all of it waiting for the main loop's passes; it runs
# beside the other tests.
brenlo_add_gtest(skelder_e2e_loop_test
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_loop_test.cc
                 LIBS skelder_e2e_support brenlo_testing
                 NAMESPACES net TIMEOUT 240)
brenlo_add_gtest(skelder_e2e_traffic_test
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_traffic_test.cc
                 LIBS skelder_e2e_support skelder_program skelder_core brenlo_testing
                 NAMESPACES net mount LABELS threaded SERIAL TIMEOUT 300)
target_compile_definitions(skelder_e2e_traffic_test PRIVATE
                           EXAMPLE_HOOK="${CMAKE_CURRENT_LIST_DIR}/../examples/tunnel-hook.sh")

# The example hook alone and under the binary, with a /run of its own.
brenlo_add_gtest(skelder_example_hook_test
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/example_hook_test.cc
                 LIBS skelder_e2e_support skelder_core brenlo_testing
                 NAMESPACES net mount)
target_compile_definitions(skelder_example_hook_test PRIVATE
                           EXAMPLE_HOOK="${CMAKE_CURRENT_LIST_DIR}/../examples/tunnel-hook.sh")
