// The receiver pool against real sockets in the test's own network namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "UDPPacketReceiver.h"
#include "netns.h"
#include "procfs.h"
#include "quickest.h"
#include "textmatch.h"
#include "udpsocket.h"

namespace bt = brenlo::testing;

namespace {

// Every pool in these tests binds this port, and the status header and error texts expect it.
constexpr uint16_t PORT = 6081;
// SetUpTestSuite puts this address on lo, so datagrams to two local addresses show which
// destination the pool reports.
const char* SECOND_ADDRESS = "10.9.8.7";
// Matches the 23-character stamp that starts each log line.
const std::string STAMP = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}";

// One dispatched datagram turned into text and numbers, so lists of them can be compared with ==
// and printed on failure.
struct Datagram {
    std::string payload;
    std::string source;
    uint16_t sourcePort;
    std::string local;
    uint16_t localPort;
    bool operator==(const Datagram&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Datagram& d) {
    return os << "'" << d.payload << "' " << d.source << ":" << d.sourcePort << " -> " << d.local
              << ":" << d.localPort;
}

// Turns an IPv4 address into dotted text; the result of inet_ntop is copied into the returned
// string.
std::string text(const in_addr* a) {
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, a, buf, sizeof buf);
}

// Collects what the pool dispatches, from any number of receiver threads.
struct Recorder {
    std::mutex mutex;
    std::vector<Datagram> seen;
    // Atomic so that waitUntil can poll it without the mutex; it is incremented after the push, so
    // once it reaches n the snapshot holds at least n datagrams.
    std::atomic<int> calls{0};

    // The callback captures this, so the Recorder must outlive every thread that may call it; each
    // test declares it before the pool.
    UDPDispatchCallback callback() {
        return [this](unsigned char* buf, ssize_t len, in_addr* src, uint16_t srcPort, in_addr* dst,
                      uint16_t dstPort) {
            std::lock_guard lock(mutex);
            seen.push_back({std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(len)),
                            text(src), srcPort, text(dst), dstPort});
            ++calls;
        };
    }
    std::vector<Datagram> snapshot() {
        std::lock_guard lock(mutex);
        return seen;
    }
};

// The numbers read from one thread line of the status text.
struct SlotLine {
    int thread;
    int tid;
    bool healthy;
    uint64_t packets;
    uint64_t bytes;
};

// Parses the pool's status text, checking its frame and the form of each line.
std::vector<SlotLine> parseStatus(const std::string& status) {
    const std::string head = "UDP receiver threads for port number " + std::to_string(PORT) + ":\n";
    // A failed setup yields just the header and an empty line, which leaves an empty body and no
    // lines.
    EXPECT_EQ(status.substr(0, head.size()), head);
    EXPECT_EQ(status.back(), '\n');
    const std::string form =
        "UDP receiver thread [0-9]+ \\(ID [0-9]+\\): (Healthy|NOT healthy), [0-9]+ packets in, "
        "[0-9]+ bytes in, ([0-9]+h)?([0-9]+m)?[0-9]+\\.[0-9]{3}s since last packet\\.";
    std::vector<SlotLine> lines;
    // Drops the header and the final newline, so every thread line inside must end with its own
    // newline.
    std::string body = status.substr(head.size(), status.size() - head.size() - 1);
    for (size_t end; (end = body.find('\n')) != std::string::npos; body.erase(0, end + 1)) {
        std::string text = body.substr(0, end);
        EXPECT_TRUE(bt::fullMatch(text, form)) << text;
        SlotLine l{};
        char health[16] = {};
        unsigned long long packets = 0, bytes = 0;
        // %15[^,] reads up to the comma, giving "Healthy" or "NOT healthy".
        std::sscanf(text.c_str(), "UDP receiver thread %d (ID %d): %15[^,], %llu packets in, %llu",
                    &l.thread, &l.tid, health, &packets, &bytes);
        l.healthy = std::string(health) == "Healthy";
        l.packets = packets;
        l.bytes = bytes;
        lines.push_back(l);
    }
    // Text after the last newline was never parsed into a line.
    EXPECT_EQ(body, "") << "unparsed status text";
    return lines;
}

// Counts a slot as started once its tid is non-zero.
bool allStarted(UDPPacketReceiver& pool, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (pool.threads[i].tid == 0) return false;
    return true;
}

class UdpReceiverTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The fixed port and the added address then touch only this namespace.
        ASSERT_TRUE(bt::inPrivateNetns()) << "must run as root in a private network namespace";
        bt::linkUp("lo");
        // replace rather than add, so that setting up again in the same namespace does not fail.
        bt::runOrThrow(std::string("ip addr replace ") + SECOND_ADDRESS + "/32 dev lo");
    }
};

// Descriptors that a command started now would inherit.
std::string inheritedFds() {
    // ls runs as a child process, so the list shows only descriptors that survive exec; a receiver
    // socket without close-on-exec would appear here.
    return bt::runOrThrow("ls /proc/self/fd");
}

TEST_F(UdpReceiverTest, DispatchesPayloadWithSourceAndLocalAddressSkippingEmptyDatagrams) {
    std::string inherited = inheritedFds();
    Recorder rec;
    UDPPacketReceiver pool;
    // One slot with core -1, which leaves the thread unpinned.
    pool.setup({-1}, PORT, rec.callback());
    ASSERT_TRUE(bt::waitUntil([&] { return allStarted(pool, 1); }));
    EXPECT_EQ(inheritedFds(), inherited) << "a receiver socket would leak into commands";

    auto before = parseStatus(pool.status());
    ASSERT_EQ(before.size(), 1u);
    EXPECT_TRUE(before[0].healthy);
    EXPECT_EQ(before[0].packets, 0u);

    bt::UdpSocket client("127.0.0.1");
    client.sendTo("127.0.0.1", PORT, "first");
    client.sendTo("127.0.0.1", PORT, "");  // consumed, neither counted nor dispatched
    client.sendTo(SECOND_ADDRESS, PORT, "second!");
    // Two calls, not three: the empty datagram must be consumed without reaching the callback.
    ASSERT_TRUE(bt::waitUntil([&] { return rec.calls >= 2; }));

    std::vector<Datagram> expected = {
        {"first", "127.0.0.1", client.port(), "127.0.0.1", PORT},
        {"second!", "127.0.0.1", client.port(), SECOND_ADDRESS, PORT},
    };
    // The local address tells the two datagrams apart: both come from the same client, but the
    // second was sent to SECOND_ADDRESS.
    EXPECT_EQ(rec.snapshot(), expected);
    auto after = parseStatus(pool.status());
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].packets, 2u);
    // 5 bytes of "first" plus 7 of "second!"; the empty datagram adds nothing.
    EXPECT_EQ(after[0].bytes, 12u);
    EXPECT_EQ(after[0].tid, pool.threads[0].tid.load());
}

TEST_F(UdpReceiverTest, CallbackThatThrowsIsLoggedAndTheReceiverGoesOn) {
    Recorder rec;
    auto record = rec.callback();
    UDPPacketReceiver pool;
    pool.setup(
        {-1}, PORT,
        [&](unsigned char* buf, ssize_t len, in_addr* s, uint16_t sp, in_addr* d, uint16_t dp) {
            record(buf, len, s, sp, d, dp);
            if (std::string(reinterpret_cast<char*>(buf), len) == "bad")
                throw std::runtime_error("boom");
        });
    ::testing::internal::CaptureStderr();
    bt::UdpSocket client;
    client.sendTo("127.0.0.1", PORT, "bad");
    client.sendTo("127.0.0.1", PORT, "bad");
    client.sendTo("127.0.0.1", PORT, "good");
    // The receiver handles its datagrams in order, so both error lines are out
    // once the third datagram has been dispatched.
    bool arrived = bt::waitUntil([&] { return rec.calls >= 3; });
    std::string errors = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(arrived);

    int count = bt::countMatches(errors, STAMP + ": UDP packet dispatch function failed: boom\n");
    EXPECT_EQ(count, 2) << errors;
    EXPECT_TRUE(pool.healthCheck());
    // All three datagrams count, including the two whose callback threw.
    EXPECT_EQ(pool.threads[0].pktsIn, 3u);
}

TEST_F(UdpReceiverTest, PortHeldWithoutSharingFailsBindingAndLeavesNoSocketOpen) {
    bt::UdpSocket holder("0.0.0.0", PORT);
    // Taken after the holder opens its socket, so the comparison covers only what setup opened.
    int fds = bt::openFdCount();
    Recorder rec;
    UDPPacketReceiver pool;
    try {
        pool.setup({-1}, PORT, rec.callback());
        FAIL() << "setup did not throw";
    } catch (const std::system_error& e) {
        // The message and code of the bind failure reach the caller unchanged.
        EXPECT_STREQ(e.what(), "Port binding failed: Address already in use");
        EXPECT_EQ(e.code(), std::error_code(EADDRINUSE, std::generic_category()));
    }
    EXPECT_EQ(bt::openFdCount(), fds);
    EXPECT_FALSE(pool.healthCheck());
    // No thread lines: no receiver was left running after the failure.
    EXPECT_EQ(pool.status(), "UDP receiver threads for port number 6081:\n\n");
}

TEST_F(UdpReceiverTest, ThreadsAreNamedAndPinnedFromTheCoreList) {
    int cpu = bt::firstAllowedCpu();
    char pinned[16];
    // A pinned thread's name carries its core, zero-padded to three digits; an unpinned one
    // carries its slot number.
    std::snprintf(pinned, sizeof pinned, "skelder UA%03d", cpu);
    std::multiset<std::string> expected = {pinned, "skelder U001", pinned, "skelder U003"};

    Recorder rec;
    ::testing::internal::CaptureStderr();
    UDPPacketReceiver pool;
    // Slots 0 and 2 share one core, slot 1 is unpinned, and 1024 is a core the affinity call
    // refuses.
    pool.setup({cpu, -1, cpu, 1024}, PORT, rec.callback());
    std::map<int, bt::TaskInfo> byTid;
    bool named = bt::waitUntil([&] {
        if (!allStarted(pool, 4)) return false;
        byTid.clear();
        // Rebuilt on each poll, because the threads set their names after starting.
        for (auto& t : bt::tasks()) byTid[t.tid] = t;
        std::multiset<std::string> names;
        for (int i = 0; i < 4; ++i) names.insert(byTid[pool.threads[i].tid].name);
        return names == expected;
    });
    pool.shutdown();  // every line the threads write is out after this
    std::string errors = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(named);

    // Only the pinned slots are limited to the single allowed core.
    for (int i : {0, 2}) EXPECT_EQ(byTid[pool.threads[i].tid].cpusAllowed, std::to_string(cpu));
    EXPECT_EQ(errors,
              "Unable to set UDP thread CPU affinity to core 1024: Invalid argument. "
              "Thread continuing to run with affinity unset.\n");
    auto lines = parseStatus(pool.status());
    ASSERT_EQ(lines.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(lines[i].thread, i);
        EXPECT_EQ(lines[i].tid, pool.threads[i].tid.load());
    }
}

TEST_F(UdpReceiverTest, ShutdownStopsWaitingReceiversPromptlyAndReleasesThePort) {
    int fds = bt::openFdCount();
    Recorder rec;
    UDPPacketReceiver pool;
    pool.setup({-1, -1}, PORT, rec.callback());
    ASSERT_TRUE(bt::waitUntil([&] { return allStarted(pool, 2); }));
    EXPECT_TRUE(pool.healthCheck());

    auto start = std::chrono::steady_clock::now();
    pool.shutdown();
    auto took = std::chrono::steady_clock::now() - start;
    // A receiver sees the request within its 1 s wait, and shutdown returns
    // once the last one has ended (the next test shows how soon).
    EXPECT_LT(took, std::chrono::milliseconds(2500));
    EXPECT_FALSE(pool.healthCheck());
    for (const auto& line : parseStatus(pool.status())) EXPECT_FALSE(line.healthy);

    // A stopped receiver holds no socket, so nothing keeps a share of the port.
    EXPECT_EQ(bt::openFdCount(), fds);
    // Binding without sharing succeeds only if no pool socket still holds the port.
    EXPECT_NO_THROW(bt::UdpSocket("0.0.0.0", PORT));
    pool.shutdown();  // again: nothing left to wait for
}

// A receiver held in its callback ends only when the test lets it go;
// shutdown, already waiting, returns right after rather than at its next look.
// A wait that looks at intervals is late on every round; a busy machine makes
// a round late now and then, so the quickest round is judged.
TEST_F(UdpReceiverTest, ShutdownReturnsAsSoonAsTheLastReceiverHasEnded) {
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::duration> late;
    for (int round = 0; round < bt::ROUNDS; ++round) {
        std::mutex mutex;
        std::condition_variable changed;
        bool inside = false, release = false;
        Clock::time_point released, returned;
        UDPPacketReceiver pool;
        pool.setup({-1}, PORT,
                   [&](unsigned char*, ssize_t, in_addr*, uint16_t, in_addr*, uint16_t) {
                       // The receiver announces that it is inside, then blocks until release is
                       // set, so it ends only when the test allows.
                       std::unique_lock guard(mutex);
                       inside = true;
                       changed.notify_all();
                       changed.wait(guard, [&] { return release; });
                       released = Clock::now();
                   });
        ASSERT_TRUE(bt::waitUntil([&] { return allStarted(pool, 1); }));
        bt::UdpSocket().sendTo("127.0.0.1", PORT, "held");
        {
            std::unique_lock guard(mutex);
            ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(5), [&] { return inside; }));
        }
        std::atomic<pid_t> stopperTid{0};
        // Runs shutdown on its own thread, because shutdown blocks until the held receiver ends.
        std::thread stopper([&] {
            stopperTid = ::gettid();
            pool.shutdown();
            returned = Clock::now();
        });
        // Shutdown has asked the receiver to stop and waits once its thread
        // sleeps.
        const bool waiting = bt::waitUntil([&] {
            // State 'S' from the task's status means the stopper is sleeping, that is, blocked
            // inside shutdown.
            return stopperTid != 0 && bt::taskActivity(::getpid(), stopperTid).state == 'S';
        });
        {
            std::lock_guard guard(mutex);
            release = true;
        }
        changed.notify_all();
        stopper.join();
        ASSERT_TRUE(waiting);
        // released is stamped by the receiver after it wakes, and returned by the stopper after
        // shutdown returns.
        late.push_back(returned - released);
    }
    // From the receiver's end to shutdown's return.
    bt::expectQuickest(late, std::chrono::milliseconds(250));
}

TEST_F(UdpReceiverTest, DatagramsSpreadOverSharingSocketsAllArriveOnce) {
    Recorder rec;
    UDPPacketReceiver pool;
    // Four receivers on one port, each presumably with its own socket sharing it, as the test name
    // implies.
    pool.setup({-1, -1, -1, -1}, PORT, rec.callback());
    ASSERT_TRUE(bt::waitUntil([&] { return allStarted(pool, 4); }));

    // The kernel picks a socket by the flow's addresses and ports, so the
    // datagrams come from many source ports.
    constexpr int senders = 64, each = 4;
    for (int s = 0; s < senders; ++s) {
        bt::UdpSocket client;
        for (int k = 0; k < each; ++k)
            client.sendTo("127.0.0.1", PORT, std::to_string(s * each + k));
    }
    ASSERT_TRUE(bt::waitUntil([&] { return rec.calls >= senders * each; }));

    std::set<std::string> payloads;
    for (const auto& d : rec.snapshot()) payloads.insert(d.payload);
    // 256 distinct payloads: none was lost.
    EXPECT_EQ(payloads.size(), static_cast<size_t>(senders * each));
    uint64_t total = 0;
    int busy = 0;
    for (int i = 0; i < 4; ++i) {
        total += pool.threads[i].pktsIn;
        busy += pool.threads[i].pktsIn > 0;
    }
    // The per-thread counters add up to 256, so no datagram was counted twice.
    EXPECT_EQ(total, static_cast<uint64_t>(senders * each));
    // At least two receivers got traffic, so the datagrams really were spread over the sockets.
    EXPECT_GE(busy, 2);
}

}  // namespace
