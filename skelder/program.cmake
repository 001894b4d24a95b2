# The skelder program: option parsing, main loop, health check, hooks; and its
# end-to-end tests, which run the real binary between two network namespaces.
add_library(skelder_program STATIC
  ${CMAKE_CURRENT_LIST_DIR}/hooks.cc
  ${CMAKE_CURRENT_LIST_DIR}/health.cc
)
target_include_directories(skelder_program PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

brenlo_add_gtest(skelder_program_test
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/hooks_test.cc
                         ${CMAKE_CURRENT_LIST_DIR}/tests/health_test.cc
                 LIBS skelder_program)

# The program needs the packet handler.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/handler.cmake)
  add_executable(skelder ${CMAKE_CURRENT_LIST_DIR}/main.cc)
  target_link_libraries(skelder PRIVATE skelder_program skelder_core)
  # The stand-in load balancer as a command, for the demonstration.
  add_executable(lbsim ${PROJECT_SOURCE_DIR}/testing/lbsim.cc)
  target_link_libraries(lbsim PRIVATE brenlo_testing)
  include(${CMAKE_CURRENT_LIST_DIR}/tests/e2e.cmake)
endif()
