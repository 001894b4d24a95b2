# The launcher's tests: the real binary under setpriv, a stand-in shell laid
# over /usr/bin in a private mount namespace, and a preload library that forces
# the failures the kernel gives no way to reach.
add_executable(kelsh_login_fake_shell tests/fake_kelsh.cc)

add_library(kelsh_login_force_failure SHARED tests/force_failure.cc)
target_link_libraries(kelsh_login_force_failure PRIVATE ${CMAKE_DL_LIBS})
# Preloaded into setpriv as well as into the launcher, so it brings no sanitizer runtime.
target_compile_options(kelsh_login_force_failure PRIVATE -fno-sanitize=all)
target_link_options(kelsh_login_force_failure PRIVATE -fno-sanitize=all)

brenlo_add_gtest(kelsh_login_test SOURCES tests/kelsh_login_test.cc
                 LIBS brenlo_testing PkgConfig::LIBCAP NAMESPACES mount)
target_compile_definitions(kelsh_login_test PRIVATE
    KELSH_LOGIN_BIN="$<TARGET_FILE:kelsh-login>"
    FAKE_SHELL_BIN="$<TARGET_FILE:kelsh_login_fake_shell>"
    FORCE_FAILURE_LIB="$<TARGET_FILE:kelsh_login_force_failure>"
    CMAKE_COMMAND_PATH="${CMAKE_COMMAND}"
    BUILD_ROOT="${CMAKE_BINARY_DIR}")
add_dependencies(kelsh_login_test kelsh-login kelsh_login_fake_shell kelsh_login_force_failure)
