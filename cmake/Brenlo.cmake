# Helpers shared by every deliverable's CMakeLists.

# brenlo_test_command(<out-var> NAMESPACES <net|mount>... COMMAND <cmd>...)
# Prefixes COMMAND with unshare so that a test needing a private network or
# mount namespace never touches the host's interfaces or files.
function(brenlo_test_command out)
  cmake_parse_arguments(T "" "" "NAMESPACES;COMMAND" ${ARGN})
  set(prefix "")
  if(T_NAMESPACES)
    set(prefix unshare)
    if("net" IN_LIST T_NAMESPACES)
      list(APPEND prefix --net)
    endif()
    if("mount" IN_LIST T_NAMESPACES)
      list(APPEND prefix --mount --propagation private)
    endif()
    list(APPEND prefix --)
  endif()
  set(${out} ${prefix} ${T_COMMAND} PARENT_SCOPE)
endfunction()

# brenlo_add_test(<name> COMMAND <cmd>... [NAMESPACES net mount] [LABELS ...]
#                 [TIMEOUT s] [SERIAL])
# Tests that ask for namespaces need root and get the label "root".
function(brenlo_add_test name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT" "COMMAND;NAMESPACES;LABELS;ENVIRONMENT" ${ARGN})
  brenlo_test_command(cmd NAMESPACES ${T_NAMESPACES} COMMAND ${T_COMMAND})
  add_test(NAME ${name} COMMAND ${cmd})
  set(labels ${T_LABELS})
  if(T_NAMESPACES)
    list(APPEND labels root)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(labels)
    set_tests_properties(${name} PROPERTIES LABELS "${labels}")
  endif()
  if(T_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
  if(T_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
endfunction()

# brenlo_add_gtest(<name> SOURCES ... [LIBS ...] [NAMESPACES ...] [LABELS ...]
#                  [TIMEOUT s] [SERIAL] [ALONE <gtest filter>])
# One GoogleTest program registered as one ctest test. SERIAL runs it with no
# other test beside it. ALONE does so only for the cases that the filter
# matches (the ones that measure time), registered as <name>_alone; the
# other cases stay <name> and run beside the rest.
function(brenlo_add_gtest name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT;ALONE" "SOURCES;LIBS;NAMESPACES;LABELS;ENVIRONMENT"
                        ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  set(extra "")
  if(T_TIMEOUT)
    list(APPEND extra TIMEOUT ${T_TIMEOUT})
  endif()
  set(serial "")
  if(T_SERIAL)
    set(serial SERIAL)
  endif()
  set(filter "")
  if(T_ALONE)
    set(filter --gtest_filter=-${T_ALONE})
    brenlo_add_test(${name}_alone COMMAND $<TARGET_FILE:${name}> --gtest_filter=${T_ALONE}
                    NAMESPACES ${T_NAMESPACES} LABELS unit ${T_LABELS}
                    ENVIRONMENT ${T_ENVIRONMENT} ${extra} SERIAL)
  endif()
  brenlo_add_test(${name} COMMAND $<TARGET_FILE:${name}> ${filter} NAMESPACES ${T_NAMESPACES}
                  LABELS unit ${T_LABELS} ENVIRONMENT ${T_ENVIRONMENT} ${extra} ${serial})
endfunction()

# brenlo_add_fuzzer(<name> SOURCES ... [LIBS ...] [SEEDS <dir>])
# Built only with BRENLO_FUZZ (clang). Registered as a test labelled "fuzz"
# that runs for BRENLO_FUZZ_SECONDS, new inputs going to the build tree.
if(NOT TARGET fuzzers)
  add_custom_target(fuzzers)
endif()
function(brenlo_add_fuzzer name)
  if(NOT BRENLO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(T "" "SEEDS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${T_LIBS})
  add_dependencies(fuzzers ${name})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  file(MAKE_DIRECTORY ${corpus})
  set(dirs ${corpus})
  if(T_SEEDS)
    list(APPEND dirs ${T_SEEDS})
  endif()
  add_test(NAME ${name}
           COMMAND ${name} -max_total_time=${BRENLO_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048
                   -print_final_stats=1 ${dirs})
  math(EXPR limit "${BRENLO_FUZZ_SECONDS} + 120")
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT ${limit})
endfunction()

