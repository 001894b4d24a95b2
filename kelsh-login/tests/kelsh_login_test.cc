// Runs the real launcher as a user would meet it: each case in its own mount
// namespace, where /usr/bin (and so /bin/kelsh) is overlaid with a stand-in
// shell that reports what it was handed. setpriv gives the launcher its user
// ids and an ambient cap_setuid; one group of cases runs the installed copy
// with its file capability instead, and one a copy installed set-user-id root,
// which starts with effective and saved user id 0 and every capability.
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/capability.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netns.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kUnset = 4294967295u;
constexpr int kHarnessFailure = 120;  // exit codes from here up: the case never started
constexpr int kLoginUidRefused = 121;

enum class Privilege { kNone, kAmbient, kFileCapability, kSetUserIdRoot };
enum class Shell { kStandIn, kMissing, kNotExecutable };

struct Row {
    const char* name;
    uint32_t loginUid;
    uid_t uid, euid;  // at the launcher's start
    Privilege privilege;
    bool loginShell = false;
    std::vector<std::string> args{};  // after argv[0]
    Shell shell = Shell::kStandIn;
    const char* forcedFailure = nullptr;  // call the preload library makes fail

    int status = 0;
    uid_t shellUid = 0;  // every user id of the shell
    std::string errors{};
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

struct Outcome {
    int status = -1;
    std::string errors;
    std::string output;
    std::map<std::string, std::string> report;
};

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

uint64_t capabilitySet(const std::string& hexMask) {
    return std::stoull(hexMask, nullptr, 16);
}

class KelshLogin : public ::testing::TestWithParam<Row> {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/kelsh-login-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);

        // Shell folders laid over /usr/bin, one per state of /bin/kelsh.
        fs::create_directories(root_ / "shell-ok");
        fs::copy_file(FAKE_SHELL_BIN, root_ / "shell-ok/kelsh");
        fs::create_directories(root_ / "shell-noexec");
        fs::copy_file(FAKE_SHELL_BIN, root_ / "shell-noexec/kelsh");
        fs::permissions(root_ / "shell-noexec/kelsh",
                        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        fs::create_directories(root_ / "shell-missing");
        // A 0/0 character device hides the name in an overlay.
        ASSERT_EQ(mknod((root_ / "shell-missing/kelsh").c_str(), S_IFCHR | 0600, makedev(0, 0)), 0);

        // The launcher as built (started with setpriv's ambient capability) and as
        // installed (with its file capability), each reachable under both names.
        fs::create_directories(root_ / "built");
        fs::copy_file(KELSH_LOGIN_BIN, root_ / "built/kelsh-login");
        fs::create_symlink("kelsh-login", root_ / "built/-kelsh-login");
        auto install = brenlo::testing::run(std::string(CMAKE_COMMAND_PATH) + " --install " +
                                            BUILD_ROOT + " --component kelsh-login --prefix " +
                                            (root_ / "installed").string() + " 2>&1");
        ASSERT_EQ(install.status, 0) << install.output;
        fs::create_symlink("kelsh-login", root_ / "installed/bin/-kelsh-login");

        // The install the launcher guards against: set-user-id root.
        fs::create_directories(root_ / "setuid-root");
        fs::copy_file(KELSH_LOGIN_BIN, root_ / "setuid-root/kelsh-login");
        ASSERT_EQ(chown((root_ / "setuid-root/kelsh-login").c_str(), 0, 0), 0);
        ASSERT_EQ(chmod((root_ / "setuid-root/kelsh-login").c_str(), S_ISUID | 0755), 0);
        fs::create_symlink("kelsh-login", root_ / "setuid-root/-kelsh-login");
    }

    static void TearDownTestSuite() { fs::remove_all(root_); }

    static Outcome launch(const Row& row) {
        const fs::path bin = row.privilege == Privilege::kFileCapability  ? root_ / "installed/bin"
                             : row.privilege == Privilege::kSetUserIdRoot ? root_ / "setuid-root"
                                                                          : root_ / "built";
        // The set-user-id bit, not setpriv, gives such a start its effective uid 0.
        const uid_t euid = row.privilege == Privilege::kSetUserIdRoot ? row.uid : row.euid;
        const char* shellDir = row.shell == Shell::kStandIn         ? "shell-ok"
                               : row.shell == Shell::kNotExecutable ? "shell-noexec"
                                                                    : "shell-missing";
        const std::string overlay = "lowerdir=" + (root_ / shellDir).string() + ":/usr/bin";
        const std::string loginUid = std::to_string(row.loginUid);
        const fs::path out = root_ / "out", err = root_ / "err";

        std::vector<std::string> args{"setpriv",
                                      "--ruid",
                                      std::to_string(row.uid),
                                      "--euid",
                                      std::to_string(euid),
                                      "--regid",
                                      std::to_string(row.uid),
                                      "--clear-groups"};
        // The inheritable set is the case's own, not whatever the harness holds.
        if (row.privilege == Privilege::kAmbient) {
            args.insert(args.end(), {"--inh-caps", "-all,+setuid", "--ambient-caps", "+setuid"});
        } else {
            args.insert(args.end(), {"--inh-caps", "-all"});
        }
        // Found on PATH, so argv[0] is the bare name, as login gives it.
        args.push_back("--");
        args.push_back(row.loginShell ? "-kelsh-login" : "kelsh-login");
        args.insert(args.end(), row.args.begin(), row.args.end());

        std::vector<std::string> env{"PATH=" + bin.string(), "SHELL=/bin/sh"};
        if (row.forcedFailure) {
            env.push_back(std::string("LD_PRELOAD=") + FORCE_FAILURE_LIB);
            env.push_back(std::string("KELSH_TEST_FAIL=") + row.forcedFailure);
            // The preload library carries no sanitizer runtime of its own.
            env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
        }
        auto argv = pointers(args);
        auto envp = pointers(env);

        pid_t pid = fork();
        if (pid == 0) {
            int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (outFd < 0 || errFd < 0 || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0)
                _exit(kHarnessFailure);
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("overlay", "/usr/bin", "overlay", MS_RDONLY, overlay.c_str()) != 0) {
                perror("harness: overlay on /usr/bin");
                _exit(kHarnessFailure);
            }
            int fd = open("/proc/self/loginuid", O_WRONLY);
            if (fd < 0 || write(fd, loginUid.data(), loginUid.size()) < 0) {
                perror("harness: /proc/self/loginuid");
                _exit(kLoginUidRefused);
            }
            close(fd);
            execve("/usr/bin/setpriv", argv.data(), envp.data());
            perror("harness: setpriv");
            _exit(kHarnessFailure);
        }
        Outcome outcome;
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid) return outcome;
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        outcome.errors = readFile(err);
        outcome.output = readFile(out);
        std::istringstream lines(outcome.output);
        for (std::string line; std::getline(lines, line);) {
            auto eq = line.find('=');
            if (eq != std::string::npos) outcome.report[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return outcome;
    }

    static fs::path root_;
};

fs::path KelshLogin::root_;

TEST_P(KelshLogin, HandsTheShellOnlyItsOwnIdentity) {
    const Row& row = GetParam();
    Outcome got = launch(row);
    if (got.status == kLoginUidRefused) GTEST_SKIP() << "login uid cannot be set: " << got.errors;
    ASSERT_LT(got.status, kHarnessFailure) << got.errors;

    EXPECT_EQ(got.status, row.status);
    EXPECT_EQ(got.errors, row.errors);
    if (row.status != 0) {
        EXPECT_EQ(got.output, "") << "the shell must not have run";
        return;
    }

    std::vector<std::string> expectedArgv{row.loginShell ? "-kelsh" : "kelsh"};
    expectedArgv.insert(expectedArgv.end(), row.args.begin(), row.args.end());
    ASSERT_EQ(got.report["argc"], std::to_string(expectedArgv.size())) << got.output;
    for (size_t i = 0; i < expectedArgv.size(); ++i)
        EXPECT_EQ(got.report["argv" + std::to_string(i)], expectedArgv[i]) << "argument " << i;
    EXPECT_EQ(got.report["SHELL"], "/bin/kelsh");
    EXPECT_EQ(got.report["loginuid"], std::to_string(row.loginUid));

    // Real, effective, saved and file-system user id, all one.
    const std::string id = std::to_string(row.shellUid);
    EXPECT_EQ(got.report["Uid"], id + "\t" + id + "\t" + id + "\t" + id);
    // No capability at all. The inheritable cap_setuid that setpriv puts
    // beside the ambient one stays, as the launcher leaves that set alone; it
    // gives the shell nothing without an ambient or file capability.
    const uint64_t inheritable = row.privilege == Privilege::kAmbient ? 1ull << CAP_SETUID : 0;
    for (const char* set : {"CapEff", "CapPrm", "CapInh", "CapAmb"}) {
        ASSERT_TRUE(got.report.count(set)) << got.output;
        const uint64_t expected = std::string(set) == "CapInh" ? inheritable : 0;
        EXPECT_EQ(capabilitySet(got.report[set]), expected) << set << "=" << got.report[set];
    }
}

const std::string kNotPermitted = "Operation not permitted";

// clang-format off
const Row kRows[] = {
    // Login uid: only a set value of at least 1000 switches.
    {.name = "LoginUidUnset", .loginUid = kUnset, .uid = 1001, .euid = 1001,
     .privilege = Privilege::kAmbient, .shellUid = 1001},
    {.name = "LoginUidZero", .loginUid = 0, .uid = 1001, .euid = 1001,
     .privilege = Privilege::kAmbient, .shellUid = 1001},
    {.name = "LoginUid999", .loginUid = 999, .uid = 1001, .euid = 1001,
     .privilege = Privilege::kAmbient, .shellUid = 1001},
    {.name = "OtherAccountTakesLoginUid1000", .loginUid = 1000, .uid = 1001, .euid = 1001,
     .privilege = Privilege::kAmbient, .args = {"-c", "echo hi"}, .shellUid = 1000},
    {.name = "LargestLoginUid", .loginUid = 4294967294u, .uid = 1001, .euid = 1001,
     .privilege = Privilege::kAmbient, .loginShell = true, .shellUid = 4294967294u},
    // Real user id below 1000, or nothing to change: no switch.
    {.name = "RealUid999", .loginUid = 1000, .uid = 999, .euid = 999,
     .privilege = Privilege::kAmbient, .shellUid = 999},
    {.name = "AllIdsEqual", .loginUid = 1000, .uid = 1000, .euid = 1000,
     .privilege = Privilege::kAmbient, .loginShell = true, .args = {"-l", "", "two words"},
     .shellUid = 1000},
    // Another effective user id: switch, which needs no privilege when the
    // login uid is the real one.
    {.name = "EffectiveUidDiffers", .loginUid = 1000, .uid = 1000, .euid = 1002,
     .privilege = Privilege::kAmbient, .shellUid = 1000},
    {.name = "EffectiveUidDiffersUnprivileged", .loginUid = 1000, .uid = 1000, .euid = 1002,
     .privilege = Privilege::kNone, .shellUid = 1000},
    // Without the privilege the switch fails, is reported, and the start goes on.
    {.name = "Unprivileged", .loginUid = 1000, .uid = 1001, .euid = 1001,
     .privilege = Privilege::kNone, .loginShell = true, .shellUid = 1001,
     .errors = "Failed to set uid to 1000: " + kNotPermitted + "\n"
               "Failed to set uid to 1000 but uid=1001, euid=1001\n"},
    // No switch, yet an effective user id of its own: the shell gets the real one.
    {.name = "NoSwitchDropsEffectiveUid", .loginUid = kUnset, .uid = 1001, .euid = 1002,
     .privilege = Privilege::kNone, .shellUid = 1001},
    {.name = "RealUid999DropsEffectiveUid", .loginUid = 1000, .uid = 999, .euid = 1002,
     .privilege = Privilege::kAmbient, .shellUid = 999},
    // As installed: the file capability alone.
    {.name = "InstalledSwitches", .loginUid = 1000, .uid = 1001, .euid = 1001,
     .privilege = Privilege::kFileCapability, .loginShell = true, .args = {"-x"},
     .shellUid = 1000},
    {.name = "InstalledNoSwitch", .loginUid = kUnset, .uid = 1001, .euid = 1001,
     .privilege = Privilege::kFileCapability, .shellUid = 1001},
    // Installed set-user-id root (effective and saved uid 0, every capability):
    // the shell still gets the login uid or the real one, and no capability.
    {.name = "SetUserIdRootSwitches", .loginUid = 1000, .uid = 1001, .euid = 0,
     .privilege = Privilege::kSetUserIdRoot, .loginShell = true, .shellUid = 1000},
    {.name = "SetUserIdRootLoginUidUnset", .loginUid = kUnset, .uid = 1001, .euid = 0,
     .privilege = Privilege::kSetUserIdRoot, .shellUid = 1001},
    {.name = "SetUserIdRootRealUid999", .loginUid = 1000, .uid = 999, .euid = 0,
     .privilege = Privilege::kSetUserIdRoot, .shellUid = 999},
    // The shell cannot be started.
    {.name = "ShellMissing", .loginUid = 1000, .uid = 1001, .euid = 1001,
     .privilege = Privilege::kAmbient, .shell = Shell::kMissing, .status = 1,
     .errors = "Exec of shell /bin/kelsh failed: No such file or directory\n"},
    {.name = "ShellNotExecutable", .loginUid = kUnset, .uid = 1001, .euid = 1001,
     .privilege = Privilege::kFileCapability, .shell = Shell::kNotExecutable, .status = 1,
     .errors = "Exec of shell /bin/kelsh failed: Permission denied\n"},
    // Failures the kernel does not produce here, forced by the preload library
    // (ignored when the real and effective user ids differ at start).
    {.name = "SetfsuidFails", .loginUid = 1000, .uid = 1001, .euid = 1001,
     .privilege = Privilege::kAmbient, .forcedFailure = "setfsuid", .shellUid = 1000,
     .errors = "Failed to set fsuid to 1000: " + kNotPermitted + "\n"},
    {.name = "CapabilityClearFails", .loginUid = kUnset, .uid = 1001, .euid = 1001,
     .privilege = Privilege::kNone, .forcedFailure = "cap_set_proc", .shellUid = 1001,
     .errors = "Failed to clear cap_setuid: " + kNotPermitted + "\n"},
    // A switch that changed the effective user id only: the shell still gets
    // the real one, or does not start at all.
    {.name = "HalfSwitchFallsBackToRealUid", .loginUid = 1000, .uid = 1001, .euid = 1001,
     .privilege = Privilege::kAmbient, .forcedFailure = "setresuid-once", .shellUid = 1001,
     .errors = "Failed to set uid to 1000: " + kNotPermitted + "\n"
               "Failed to set uid to 1000 but uid=1001, euid=1000\n"},
    {.name = "ResetToRealUidFails", .loginUid = 1000, .uid = 1001, .euid = 1001,
     .privilege = Privilege::kAmbient, .forcedFailure = "setresuid", .status = 1,
     .errors = "Failed to set uid to 1000: " + kNotPermitted + "\n"
               "Failed to set uid to 1000 but uid=1001, euid=1000\n"
               "Failed to reset euid and suid to uid 1001: " + kNotPermitted + "\n"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, KelshLogin, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KelshLogin, InstallsWithTheCapabilityAndNoSetUserIdBit) {
    const fs::path installed = root_ / "installed/bin/kelsh-login";
    struct stat st {};
    ASSERT_EQ(stat(installed.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u);
    cap_t caps = cap_get_file(installed.c_str());
    ASSERT_NE(caps, nullptr);
    char* text = cap_to_text(caps, nullptr);
    EXPECT_STREQ(text, "cap_setuid=ep");
    cap_free(text);
    cap_free(caps);
}

}  // namespace
