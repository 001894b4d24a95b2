# Placeholder until the utilities land.
target_sources(skelder_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/placeholder.cc)
