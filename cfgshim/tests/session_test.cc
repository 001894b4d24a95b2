// The hand-over after an answered init request, driven from the test so that
// it runs in the sanitizer builds too. The socket is connected and has made
// one exchange before the hand-over starts, so the 10 ms limit covers only
// the stand-in daemon's answer, not the start of a new process's I/O thread.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "handover.h"
#include "shim_harness.h"

namespace cfgshim_test {
namespace {

using Messages = std::vector<std::string>;
using Environment = std::map<std::string, std::string>;

const char kEndpoint[] = "ipc:///run/brenlo-configd.sock";
const char kWarmUp[] = "warm-up";
// Exit status of the child whose init request was not answered in time.
constexpr int kLate = 42;

void writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void sendMessages(int fd, const Messages& messages) {
    for (const std::string& message : messages) {
        uint64_t size = message.size();
        writeAll(fd, reinterpret_cast<const char*>(&size), sizeof size);
        writeAll(fd, message.data(), message.size());
    }
}

Messages receiveMessages(int fd) {
    std::string all;
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        all.append(buffer, static_cast<size_t>(n));
    Messages messages;
    uint64_t size;
    for (size_t at = 0; at + sizeof size <= all.size(); at += sizeof size + size) {
        memcpy(&size, all.data() + at, sizeof size);
        messages.push_back(all.substr(at + sizeof size, size));
    }
    return messages;
}

// The child's part: a stand-in daemon, a socket connected to it and used
// once, then the hand-over. Returns what the daemon received.
Messages handOver(const Environment& env, int* result) {
    for (const auto& [name, value] : kSessionEnvironment) unsetenv(name.c_str());
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    setenv("PATH", (kWorkDir + "/bin:/usr/bin:/bin").c_str(), 1);

    // The alarm must reach this thread, as in the single-threaded shim.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    StandInDaemon daemon({}, Answer{0, "ok"});
    pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);

    void* context = zmq_ctx_new();
    void* socket = zmq_socket(context, ZMQ_REQ);
    zmq_connect(socket, kEndpoint);
    char reply[16];
    zmq_send(socket, kWarmUp, sizeof kWarmUp - 1, 0);
    zmq_recv(socket, reply, sizeof reply, 0);
    *result = init_session(socket);
    zmq_close(socket);
    zmq_ctx_destroy(context);
    return daemon.messages();
}

struct Outcome {
    int status = -1;  // the child's exit status, or 128 + signal
    Messages messages;
};

// Runs the hand-over in a child process: the time-out flag is the process's
// own and stays set once a run was late, and the leak checker looks at the
// child's exit.
Outcome handOverInChild(const Environment& env) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        int result = -1;
        sendMessages(fds[1], handOver(env, &result));
        close(fds[1]);
        exit(result == 0 ? 0 : kLate);
    }
    close(fds[1]);
    Outcome outcome;
    if (pid > 0) outcome.messages = receiveMessages(fds[0]);
    close(fds[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return outcome;
    outcome.status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    return outcome;
}

class SessionTest : public ShimTest {
protected:
    static void SetUpTestSuite() { scheduleInRealTime(); }
};

TEST_F(SessionTest, AnsweredInitIsFollowedByTheSessionMessages) {
    const std::string large(300000, 'c');  // well beyond any first read buffer
    std::vector<std::string> withLarge{large, ""};
    withLarge.insert(withLarge.end(), kSessionMessages.begin(), kSessionMessages.end());
    const HandoverCase cases[] = {
        {"large active output, working prints nothing", kSessionEnvironment, large, 0, "", 0,
         withLarge},
        {"no session underscore, nothing else set, commands failing",
         {{"OSTREL_CONFIG_TMP", "no-underscore"}},
         "ignored",
         1,
         std::string("partial\0rest", 12),
         1,
         {"", "partial", "", "nobody", "", ""}},
    };
    for (const HandoverCase& c : cases) {
        Outcome outcome;
        for (int attempt = 1; attempt <= 3; ++attempt) {
            resetState();
            setTreeq("active", c.activeOut, c.activeStatus);
            setTreeq("working", c.workingOut, c.workingStatus);
            outcome = handOverInChild(c.env);
            if (outcome.status != kLate) break;
        }
        EXPECT_EQ(outcome.status, 0) << c.name;
        Messages expected{kWarmUp, kInitRequest};
        expected.insert(expected.end(), c.handover.begin(), c.handover.end());
        EXPECT_EQ(outcome.messages, expected) << c.name;
        EXPECT_EQ(treeqCalls(), Messages({kActiveCall, kWorkingCall})) << c.name;
    }
}

}  // namespace
}  // namespace cfgshim_test
