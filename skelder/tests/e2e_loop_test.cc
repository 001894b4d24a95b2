// The main loop of the real binary: the pace of its status dumps, health
// clients and SIGINT, and what it does when it runs out of descriptors.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "netns.h"
#include "procfs.h"

namespace skelder_e2e {
namespace {

using brenlo::testing::run;
using Clock = std::chrono::steady_clock;

// What starts every status dump: the receivers' part of the status text.
constexpr const char* kDump = ": UDP receiver threads for port number 6081:";

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
    return n;
}

// A TCP connection to the health port; the kernel completes it whether or
// not the program accepts it.
int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads what the peer sends until it closes, for at most `limit`.
std::string readAll(int fd, std::chrono::seconds limit) {
    timeval t{static_cast<time_t>(limit.count()), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    return text;
}

// The lowest descriptor number that the process has free.
int lowestFreeDescriptor(pid_t pid) {
    std::set<int> open;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        open.insert(std::stoi(entry.path().filename()));
    int fd = 0;
    while (open.count(fd) != 0) ++fd;
    return fd;
}

// The main thread's sleeps so far while it waits in a pass of the main loop,
// or nothing while it does anything else. An idle pass sleeps once, so the
// difference of two counts is the number of passes between them however long
// a busy machine makes each pass.
std::optional<unsigned long> waitingInPass(pid_t pid) {
    const auto activity = brenlo::testing::taskActivity(pid, pid);
    if (activity.syscall != SYS_ppoll) return std::nullopt;
    return activity.sleeps;
}

class Loop : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(brenlo::testing::inPrivateNetns()) << "needs root in private namespaces";
        brenlo::testing::linkUp("lo");
    }

    // Starts skelder and returns once its receivers are bound, which is when
    // its main loop begins.
    std::unique_ptr<SkelderProcess> start(std::vector<std::string> args, bool oneOutput = false) {
        auto p = std::make_unique<SkelderProcess>(std::move(args), oneOutput);
        const std::string pid = "pid=" + std::to_string(p->pid()) + ",";
        EXPECT_TRUE(eventually([&] {
            return run("ss -Hlunp 'sport = 6081'").output.find(pid) != std::string::npos;
        })) << p->err();
        return p;
    }
};

TEST_F(Loop, DumpsEvery61PassesCountedFromStartOrTheLastClientAndOnceMoreAtSigint) {
    // Two programs side by side, so that the test takes one minute and a bit.
    // Alone: its first dump comes on pass 61.
    const auto aloneSpawned = Clock::now();
    auto alone = start({"-d", "--udpthreads", "1", "--tunthreads", "1"});
    std::optional<unsigned long> aloneFirst;
    ASSERT_TRUE(eventually([&] { return (aloneFirst = waitingInPass(alone->pid())).has_value(); }))
        << alone->err();
    ASSERT_LT(secondsSince(aloneSpawned), 1.0) << "not sure which pass it was";
    // With a client on pass 10: the dump moves to pass 70, and a SIGINT during
    // that pass's wait still has it written, before "Shutting down...".
    const auto servedSpawned = Clock::now();
    auto served = start({"-d", "-p", "8090", "--udpthreads", "1", "--tunthreads", "1"}, true);
    std::optional<unsigned long> servedFirst;
    ASSERT_TRUE(
        eventually([&] { return (servedFirst = waitingInPass(served->pid())).has_value(); }));
    ASSERT_LT(secondsSince(servedSpawned), 1.0) << "not sure which pass it was";
    ASSERT_TRUE(eventually([&] { return waitingInPass(served->pid()) == *servedFirst + 9; }, 20s));
    const int client = connectTo(8090);
    ASSERT_GE(client, 0);
    const std::string answer = readAll(client, std::chrono::seconds(5));
    const auto clientServed = Clock::now();
    close(client);
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\n")) << answer;
    // Its next wait is pass 11's; answering may have slept on its own.
    std::optional<unsigned long> afterClient;
    ASSERT_TRUE(eventually([&] {
        return (afterClient = waitingInPass(served->pid())).has_value();
    })) << served->out();
    ASSERT_LT(secondsSince(clientServed), 1.0) << "not sure which pass it was";

    // Each program's pass and output together, while it waits in a pass.
    auto passAndOutput = [](SkelderProcess& p, unsigned long pass1, unsigned long sleeps,
                            bool stderrOnly) -> std::optional<std::pair<long, std::string>> {
        const auto before = waitingInPass(p.pid());
        std::string text = stderrOnly ? p.err() : p.out();
        if (!before || waitingInPass(p.pid()) != before) return std::nullopt;
        return std::pair{static_cast<long>(*before - pass1 + sleeps), std::move(text)};
    };
    bool aloneDone = false, interrupted = false;
    ASSERT_TRUE(eventually(
        [&] {
            if (!aloneDone) {
                if (auto now = passAndOutput(*alone, *aloneFirst, 1, true)) {
                    const bool dumped = now->second.find(kDump) != std::string::npos;
                    EXPECT_EQ(dumped, now->first > 61) << "alone, waiting in pass " << now->first;
                    aloneDone = dumped || now->first > 61;
                }
            }
            if (!interrupted) {
                if (auto now = passAndOutput(*served, *afterClient, 11, false)) {
                    const bool dumped = now->second.find(kDump) != std::string::npos;
                    EXPECT_FALSE(dumped) << "dumped before pass 70; waiting in pass " << now->first;
                    EXPECT_LE(now->first, 70) << "the test missed pass 70's wait";
                    // In pass 70's wait, or past what the test can still judge.
                    if (dumped || now->first >= 70) {
                        served->interrupt();
                        interrupted = true;
                    }
                }
            }
            return aloneDone && interrupted;
        },
        120s));

    ASSERT_EQ(served->waitExit(10s), 0);
    const std::string out = served->out();
    const size_t dump = out.find(kDump);
    ASSERT_NE(dump, std::string::npos) << "no dump on the interrupted pass\n" << out;
    EXPECT_LT(dump, out.find("Shutting down...\n"));
    EXPECT_EQ(countOf(out, kDump), 1u);
    EXPECT_TRUE(out.ends_with("Shutdown complete.\n")) << out;

    alone->interrupt();
    EXPECT_EQ(alone->waitExit(10s), 0);
    EXPECT_EQ(countOf(alone->err(), kDump), 1u);
}

TEST_F(Loop, RestartRightAfterServingListensAgainWhileARunningInstanceKeepsItsPort) {
    const std::vector<std::string> args = {"-p", "8092", "--udpthreads", "1", "--tunthreads", "1"};
    auto first = start(args);
    // Clients that send nothing and close once the answer has ended, as a
    // TCP probe does: the program closed first, so its side of each
    // connection waits in TIME-WAIT.
    for (int i = 0; i < 3; ++i) {
        const int client = connectTo(8092);
        ASSERT_GE(client, 0);
        EXPECT_TRUE(readAll(client, std::chrono::seconds(5)).starts_with("HTTP/1.1 200 OK\n"));
        close(client);
    }
    // A port that a running instance listens on stays refused.
    const Finished second = runToEnd(args);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "Unable to listen to health status port: Address already in use\n");
    EXPECT_TRUE(first->running());

    first->interrupt();
    ASSERT_EQ(first->waitExit(10s), 0);
    ASSERT_NE(run("ss -Htn state time-wait 'sport = 8092'").output, "")
        << "no connection left waiting: the case proves nothing";
    auto restarted = start(args);
    ASSERT_TRUE(restarted->running()) << restarted->err();
    const int client = connectTo(8092);
    ASSERT_GE(client, 0);
    EXPECT_TRUE(readAll(client, std::chrono::seconds(5)).starts_with("HTTP/1.1 200 OK\n"));
    close(client);
    restarted->interrupt();
    EXPECT_EQ(restarted->waitExit(10s), 0);
}

TEST_F(Loop, OutOfDescriptorsTheLoopKeepsItsPaceAndServesTheClientLater) {
    auto p = start({"-d", "-p", "8091", "--udpthreads", "1", "--tunthreads", "1"});
    // No descriptor left below the limit: accept fails with EMFILE.
    rlimit saved{};
    ASSERT_EQ(prlimit(p->pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFreeDescriptor(p->pid()));
    ASSERT_EQ(prlimit(p->pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

    const int client = connectTo(8091);
    ASSERT_GE(client, 0);
    const double cpuBefore = brenlo::testing::cpuSeconds(p->pid());
    std::this_thread::sleep_for(3s);
    const double cpu = brenlo::testing::cpuSeconds(p->pid()) - cpuBefore;
    EXPECT_LT(cpu, 0.3) << "CPU seconds in 3 s with a client it cannot accept";
    // A pass that found no client to take counts as one pass: no sweep yet.
    EXPECT_EQ(countOf(p->err(), ": GeneveHandler check running"), 0u) << p->err();
    EXPECT_TRUE(p->running());

    // With descriptors again, the waiting client is answered.
    ASSERT_EQ(prlimit(p->pid(), RLIMIT_NOFILE, &saved, nullptr), 0);
    const std::string answer = readAll(client, std::chrono::seconds(5));
    close(client);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\n")) << answer;

    p->interrupt();
    EXPECT_EQ(p->waitExit(10s), 0);
}

}  // namespace
}  // namespace skelder_e2e
