// kelsh-login: stands as a user's shell. Takes on the audit login uid when the
// session was started under another account, gives up the right to change user
// ids, and replaces itself with the command shell.
//
// Installed with the file capability cap_setuid+ep only: that is all the switch
// needs, and the shell must never inherit more than the real user's identity.
#include <errno.h>
#include <libaudit.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/capability.h>
#include <sys/fsuid.h>
#include <unistd.h>

namespace {

constexpr uid_t kFirstUserUid = 1000;
constexpr uid_t kLastValidLoginUid = 4294967294u;  // 4294967295 means "not set"

char kLoginShellName[] = "-kelsh";
char kShellName[] = "kelsh";

// A launcher started with an effective or saved user id other than its real one
// (a set-user-id install, or a caller that left one behind) must not pass that
// identity on: a skipped or failed switch would otherwise start the shell under
// it. Returns false, after saying why, when the ids cannot be brought back.
bool reset_to_real_uid() {
    uid_t ruid, euid, suid;
    getresuid(&ruid, &euid, &suid);
    if (euid == ruid && suid == ruid) return true;
    if (setresuid(ruid, ruid, ruid) != 0) {
        fprintf(stderr, "Failed to reset euid and suid to uid %u: %s\n", ruid, strerror(errno));
        return false;
    }
    getresuid(&ruid, &euid, &suid);
    if (euid != ruid || suid != ruid) {
        fprintf(stderr, "Failed to reset euid and suid to uid %u but euid=%u, suid=%u\n", ruid,
                euid, suid);
        return false;
    }
    return true;
}

}  // namespace

int main(int, char** argv) {
    const uid_t uid = getuid();
    const uid_t euid = geteuid();
    const uid_t login_uid = audit_getloginuid();

    if (login_uid >= kFirstUserUid && login_uid <= kLastValidLoginUid && uid >= kFirstUserUid &&
        (uid != login_uid || uid != euid)) {
        if (setfsuid(login_uid) == -1) {
            fprintf(stderr, "Failed to set fsuid to %u: %s\n", login_uid, strerror(errno));
        }
        if (setresuid(login_uid, login_uid, login_uid) != 0) {
            fprintf(stderr, "Failed to set uid to %u: %s\n", login_uid, strerror(errno));
        }
        const uid_t now_uid = getuid();
        const uid_t now_euid = geteuid();
        if (now_uid != login_uid || now_euid != login_uid) {
            fprintf(stderr, "Failed to set uid to %u but uid=%u, euid=%u\n", login_uid, now_uid,
                    now_euid);
        }
    }

    // Cleared even when no switch happened, so the shell never holds it.
    if (cap_t caps = cap_get_proc()) {
        const cap_value_t setuid_cap = CAP_SETUID;
        if (cap_set_flag(caps, CAP_EFFECTIVE, 1, &setuid_cap, CAP_CLEAR) == 0 &&
            cap_set_flag(caps, CAP_PERMITTED, 1, &setuid_cap, CAP_CLEAR) == 0 &&
            cap_set_proc(caps) != 0) {
            fprintf(stderr, "Failed to clear cap_setuid: %s\n", strerror(errno));
        }
        cap_free(caps);
    }

    char shell_path[64];
    snprintf(shell_path, sizeof shell_path, "/bin/%s", kShellName);

    argv[0] = argv[0][0] == '-' ? kLoginShellName : kShellName;

    // putenv keeps the pointer, so the entry must outlive the exec.
    static char shell_env[70];
    snprintf(shell_env, sizeof shell_env, "SHELL=%s", shell_path);
    putenv(shell_env);

    if (!reset_to_real_uid()) return 1;

    execv(shell_path, argv);
    fprintf(stderr, "Exec of shell %s failed: %s\n", shell_path, strerror(errno));
    return 1;
}
