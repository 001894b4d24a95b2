# Utilities, output sinks, GENEVE header parser and flow keys.
target_sources(skelder_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/sinks.cc
  ${CMAKE_CURRENT_LIST_DIR}/utils.cc
  ${CMAKE_CURRENT_LIST_DIR}/GenevePacket.cc
  ${CMAKE_CURRENT_LIST_DIR}/FlowHash.cc
  ${CMAKE_CURRENT_LIST_DIR}/PacketHeaderV4.cc
  ${CMAKE_CURRENT_LIST_DIR}/PacketHeaderV6.cc
)

brenlo_add_gtest(skelder_utils_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/utils_test.cc
                 LIBS skelder_core LABELS threaded)
brenlo_add_gtest(skelder_geneve_packet_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/geneve_packet_test.cc
                 LIBS skelder_core brenlo_testing)
brenlo_add_gtest(skelder_flow_keys_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/flow_keys_test.cc
                 LIBS skelder_core brenlo_testing)

brenlo_add_fuzzer(skelder_geneve_packet_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/geneve_packet_fuzz.cc
                  LIBS skelder_core SEEDS ${CMAKE_CURRENT_LIST_DIR}/fuzz/seeds/geneve)
brenlo_add_fuzzer(skelder_flow_keys_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/flow_keys_fuzz.cc
                  LIBS skelder_core SEEDS ${CMAKE_CURRENT_LIST_DIR}/fuzz/seeds/flow_keys)

if(BRENLO_BENCHMARKS)
  add_executable(skelder_base_bench ${CMAKE_CURRENT_LIST_DIR}/bench/base_bench.cc)
  target_link_libraries(skelder_base_bench PRIVATE skelder_core brenlo_testing benchmark::benchmark)
endif()
