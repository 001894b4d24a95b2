#include "hooks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/skelder-hooks-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() { std::system(("rm -rf " + path_).c_str()); }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

TEST(HookId, SeventeenLowerCaseHexDigits) {
    EXPECT_EQ(hookId(0), "00000000000000000");
    EXPECT_EQ(hookId(0x2b8ee1d4db0c51c4ULL), "02b8ee1d4db0c51c4");
    EXPECT_EQ(hookId(~0ULL), "0ffffffffffffffff");
}

TEST(HookCallbacks, NoticeThenCommandWithOperationNamesAndId) {
    TempDir dir;
    struct Case {
        void (*callback)(std::string, std::string, unsigned long);
        std::string* command;
        std::string notice;
        std::string arguments;
    } cases[] = {
        {newInterfaceCallback, &createCmd,
         "New interface tni-a and tno-a for PAXU ID 02b8ee1d4db0c51c4 created.\n",
         "CREATE tni-a tno-a 02b8ee1d4db0c51c4\n"},
        {deleteInterfaceCallback, &destroyCmd,
         "Removing interface tni-a and tno-a for PAXU ID 02b8ee1d4db0c51c4.\n",
         "DESTROY tni-a tno-a 02b8ee1d4db0c51c4\n"},
    };
    for (const Case& c : cases) {
        std::string out = dir.file("args");
        // The arguments are appended to the command text as the shell sees it.
        *c.command = "echo >" + out;
        testing::internal::CaptureStdout();
        c.callback("tni-a", "tno-a", 0x2b8ee1d4db0c51c4ULL);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.notice);
        EXPECT_EQ(readFile(out), c.arguments);

        // Without a command only the notice is written.
        unlink(out.c_str());
        c.command->clear();
        testing::internal::CaptureStdout();
        c.callback("tni-a", "tno-a", 0x2b8ee1d4db0c51c4ULL);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.notice);
        EXPECT_NE(access(out.c_str(), F_OK), 0);
    }
}

TEST(RunHookCommand, ChildStartsCleanWhateverTheCallerBlocksOrIgnores) {
    TempDir dir;
    sigset_t intOnly, saved;
    sigemptyset(&intOnly);
    sigaddset(&intOnly, SIGINT);
    pthread_sigmask(SIG_BLOCK, &intOnly, &saved);
    struct sigaction ignore {
    }, oldInt{}, oldQuit{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &oldInt);
    sigaction(SIGQUIT, &ignore, &oldQuit);
    int stray = open("/dev/null", O_RDONLY);  // no close-on-exec
    ASSERT_GE(stray, 0);

    std::string out = dir.file("state");
    // Read with shell built-ins only: while the shell waits for a child of its
    // own it blocks every signal for a moment, so a child reading its state
    // could see that instead of what the shell was started with.
    int status = runHookCommand(
        "while read -r k v; do case $k in SigBlk:|SigIgn:) printf '%s\\t%s\\n' $k $v;; esac; "
        "done </proc/$$/status >" +
        out + "; [ -e /proc/$$/fd/" + std::to_string(stray) + " ] && echo leaked >>" + out +
        "; exit 3");

    close(stray);
    sigaction(SIGQUIT, &oldQuit, nullptr);
    sigaction(SIGINT, &oldInt, nullptr);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);

    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    // The C library keeps its two internal real-time signals (32, 33) ignored
    // in spawned children; every standard signal must be at its default.
    std::string state = readFile(out);
    unsigned long long blocked = 1, ignored = 1;
    ASSERT_EQ(std::sscanf(state.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx\n", &blocked, &ignored), 2)
        << state;
    EXPECT_EQ(blocked, 0u);
    EXPECT_EQ(ignored & 0x7fffffffULL, 0u);
    EXPECT_EQ(state.find("leaked"), std::string::npos) << "inherited a descriptor";
}

TEST(RunHookCommand, ShellLineIsPassedUnchanged) {
    TempDir dir;
    std::string out = dir.file("words");
    runHookCommand("for w in a 'b c' \"$HOME\"x; do echo \"[$w]\"; done >" + out);
    EXPECT_EQ(readFile(out),
              "[a]\n[b c]\n[" + std::string(getenv("HOME") ? getenv("HOME") : "") + "x]\n");
}

}  // namespace
