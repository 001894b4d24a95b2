# Utilities, output sinks, GENEVE header parser and flow keys.
target_sources(skelder_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/sinks.cc
  ${CMAKE_CURRENT_LIST_DIR}/utils.cc
  ${CMAKE_CURRENT_LIST_DIR}/GenevePacket.cc
)

brenlo_add_gtest(skelder_utils_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/utils_test.cc
                 LIBS skelder_core LABELS threaded)
brenlo_add_gtest(skelder_geneve_packet_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/geneve_packet_test.cc
                 LIBS skelder_core brenlo_testing)
