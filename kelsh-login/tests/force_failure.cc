// Preloaded into the launcher to make a call fail on demand, for the failure
// paths the kernel gives no honest way to reach. KELSH_TEST_FAIL names the call:
// "setfsuid" and "cap_set_proc" fail outright; "setresuid" changes only the
// effective and saved user ids and then reports failure, a switch that went
// half way, and "setresuid-once" does that to the first call only. Only processes
// whose name contains "kelsh-login" are affected, so the tools that start it
// keep working.
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/capability.h>
#include <sys/types.h>

namespace {

bool should_fail(const char* call) {
    const char* wanted = getenv("KELSH_TEST_FAIL");
    return wanted && strcmp(wanted, call) == 0 &&
           strstr(program_invocation_short_name, "kelsh-login") != nullptr;
}

template <typename Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int setfsuid(uid_t fsuid) {
    if (should_fail("setfsuid")) {
        errno = EPERM;
        return -1;
    }
    return next<int (*)(uid_t)>("setfsuid")(fsuid);
}

int cap_set_proc(cap_t caps) {
    if (should_fail("cap_set_proc")) {
        errno = EPERM;
        return -1;
    }
    return next<int (*)(cap_t)>("cap_set_proc")(caps);
}

int setresuid(uid_t ruid, uid_t euid, uid_t suid) {
    static bool failed_once = false;
    auto real = next<int (*)(uid_t, uid_t, uid_t)>("setresuid");
    if (should_fail("setresuid") || (should_fail("setresuid-once") && !failed_once)) {
        failed_once = true;
        real(static_cast<uid_t>(-1), euid, suid);
        errno = EPERM;
        return -1;
    }
    return real(ruid, euid, suid);
}
}
