# Forwarding benchmark: the traffic generator, the floor forwarder and the
# heap allocation counter. scripts/bench-skelder.sh runs them together with
# the skelder program inside network namespaces of its own.
if(BRENLO_BENCHMARKS)
  set(fwd_bench ${CMAKE_CURRENT_LIST_DIR}/bench/forwarding)
  add_executable(skelder_trafficgen ${fwd_bench}/traffic_gen.cc)
  target_link_libraries(skelder_trafficgen PRIVATE brenlo_testing Threads::Threads)
  add_executable(skelder_floor ${fwd_bench}/floor_forwarder.cc)
  target_link_libraries(skelder_floor PRIVATE skelder_core brenlo_testing Threads::Threads)
  add_library(skelder_alloc_counter MODULE ${fwd_bench}/alloc_counter.c)
  add_custom_target(skelder_fwd_bench DEPENDS skelder_trafficgen skelder_floor skelder_alloc_counter)
endif()
