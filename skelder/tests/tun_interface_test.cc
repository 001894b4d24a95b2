// TUN interfaces against the real kernel, in the test's own network namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "TunInterface.h"
#include "locked_stream.h"
#include "netns.h"
#include "packets.h"
#include "procfs.h"
#include "quickest.h"
#include "textmatch.h"
#include "udpsocket.h"
#include "utils.h"

namespace bt = brenlo::testing;

namespace {

// Checked against the device's MTU after construction; the 1400-byte payload used below fits well
// within it.
constexpr int MTU = 8500;
using brenlo::testing::expectQuickest;
using brenlo::testing::ROUNDS;
// Regular expression for the millisecond timestamp that starts each logged line.
const std::string STAMP = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}";

// Packets that readers hand over, from any number of reader threads.
struct Recorder {
    // Guards seen, which reader threads append to while the test thread takes snapshots.
    std::mutex mutex;
    std::vector<bt::Bytes> seen;
    // Atomic so waitUntil loops can poll it without the mutex; it is raised inside the lock after
    // the packet is stored, so a count that has been seen implies its packet is in seen.
    std::atomic<int> calls{0};

    // With refuse set, the packet is still recorded before the throw, so a test can check that a
    // throwing callback was handed the whole packet.
    TunDispatchCallback callback(bool refuse = false) {
        return [this, refuse](unsigned char* pkt, ssize_t len) {
            {
                std::lock_guard lock(mutex);
                seen.emplace_back(pkt, pkt + len);
                ++calls;
            }
            if (refuse) throw std::runtime_error("refused");
        };
    }
    // Returns a copy taken under the lock, so callers can inspect it while readers keep appending.
    std::vector<bt::Bytes> snapshot() {
        std::lock_guard lock(mutex);
        return seen;
    }
};

// The IPv4/UDP packets among `packets` addressed to `dst`, by their payload.
std::map<std::string, bt::Bytes> udpTo(const std::vector<bt::Bytes>& packets,
                                       const std::string& dst) {
    in_addr want;
    inet_pton(AF_INET, dst.c_str(), &want);
    std::map<std::string, bt::Bytes> found;
    for (const auto& p : packets) {
        // Keeps only IPv4 packets with first byte 0x45 (version 4, 20-byte header without options)
        // and protocol byte 17 (UDP) at offset 9; 28 is that header plus the 8-byte UDP header,
        // where the payload begins.
        if (p.size() < 28 || p[0] != 0x45 || p[9] != 17) continue;
        // Bytes 16 to 19 of the IPv4 header hold the destination address.
        if (std::memcmp(&p[16], &want, 4) != 0) continue;
        // A later packet with the same payload replaces an earlier one, so each payload maps to
        // one packet.
        found[std::string(p.begin() + 28, p.end())] = p;
    }
    return found;
}

uint16_t portAt(const bt::Bytes& p, size_t at) {
    // Reads a big-endian 16-bit field; for example, bytes 0x1b and 0x58 give 7000.
    return static_cast<uint16_t>(p[at] << 8 | p[at + 1]);
}

struct IfInfo {
    int flags = 0;
    int mtu = 0;
};

IfInfo ifInfo(const std::string& name) {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq req{};
    std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
    IfInfo info;
    // A failed ioctl, such as for a device that does not exist, leaves that field at zero.
    if (::ioctl(s, SIOCGIFFLAGS, &req) == 0) info.flags = req.ifr_flags;
    if (::ioctl(s, SIOCGIFMTU, &req) == 0) info.mtu = req.ifr_mtu;
    ::close(s);
    return info;
}

bt::Bytes bytes(const std::string& s) {
    return bt::Bytes(s.begin(), s.end());
}

class TunInterfaceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The suite creates and deletes devices, routes and addresses, so it refuses to run
        // outside a network namespace of its own.
        ASSERT_TRUE(bt::inPrivateNetns()) << "must run as root in a private network namespace";
        bt::linkUp("lo");
        // Keeps the stack from sending IPv6 link-local chatter out of the
        // devices, so that the readers see only the test's packets.
        bt::runOrThrow(
            "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 "
            "net.ipv6.conf.default.disable_ipv6=1");
    }
};

TEST_F(TunInterfaceTest, ComesUpWithNamedPinnedReadersAndStatus) {
    // Cores given below: -1 leaves a reader unpinned, cpu pins one, and 1024 is a core that the
    // affinity call rejects.
    int cpu = bt::firstAllowedCpu();
    char pinned[16];
    std::snprintf(pinned, sizeof pinned, "skelder TA%03d", cpu);
    Recorder rec;
    ::testing::internal::CaptureStderr();
    auto tun = std::make_unique<TunInterface>("tnt1", MTU, std::vector<int>{-1, cpu, 1024},
                                              rec.callback());
    IfInfo info = ifInfo("tnt1");
    EXPECT_TRUE(info.flags & IFF_UP);
    EXPECT_EQ(info.mtu, MTU);
    EXPECT_TRUE(tun->healthCheck());

    // Unpinned readers are expected to be named T plus their index, and the pinned one TA plus its
    // core; the reader whose pinning failed keeps the unpinned form.
    std::vector<std::string> expected = {"skelder T000", pinned, "skelder T002"};
    std::vector<bt::TaskInfo> readers;
    // Polled because each reader names itself and records its thread id only after it starts; a
    // tid of 0 is never matched.
    bool named = bt::waitUntil([&] {
        readers.clear();
        for (int i = 0; i < 3; ++i) {
            int tid = tun->threads[i].tid;
            for (auto& t : bt::tasks())
                if (t.tid == tid && tid != 0) readers.push_back(t);
        }
        if (readers.size() != 3) return false;
        for (int i = 0; i < 3; ++i)
            if (readers[i].name != expected[i]) return false;
        return true;
    });
    EXPECT_TRUE(named);
    if (named) {
        // The pinned reader's allowed CPU list holds just that one core.
        EXPECT_EQ(readers[1].cpusAllowed, std::to_string(cpu));
    }

    const std::string elapsed = "[0-9]+\\.[0-9]{3}s since last packet\\.\n";
    std::string form = "Interface tnt1:\n0 packets out to OS, 0 bytes out to OS, " + elapsed;
    for (int i = 0; i < 3; ++i)
        form += "Tunnel handler thread " + std::to_string(i) + " \\(ID " +
                std::to_string(tun->threads[i].tid) +
                "\\): Healthy, 0 packets in from OS, 0 bytes in from OS, " + elapsed;
    std::string status = tun->status();
    EXPECT_TRUE(bt::fullMatch(status, form + "\n")) << status;

    // The interface is destroyed first, so that reader 2's affinity error has been written before
    // standard error is read back.
    tun.reset();
    std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(
        bt::fullMatch(errors, STAMP + ": Tun Thread 2: Unable to set TUN thread CPU affinity to "
                                      "core 1024: Invalid argument\\. Thread continuing to run "
                                      "with affinity unset\\.\n"))
        << errors;
}

TEST_F(TunInterfaceTest, PacketRoutedOutReachesAReaderIntactEvenWhenTheCallbackThrows) {
    Recorder rec;
    ::testing::internal::CaptureStderr();
    auto tun =
        std::make_unique<TunInterface>("tnt2", MTU, std::vector<int>{-1, -1}, rec.callback(true));
    // Routes the test network out through the device, so the socket's datagram is handed to a
    // reader.
    bt::runOrThrow("ip route add 10.2.0.0/24 dev tnt2");
    bt::LoopbackAddress source("10.2.9.9/32");
    bt::UdpSocket sender("10.2.9.9", 4242);
    std::string payload(1400, '\0');
    // Each byte is its index times 7, modulo 256, so a dropped, shifted or altered byte changes
    // the payload and fails the lookup by payload.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    sender.sendTo(bt::ipv4Endpoint("10.2.0.5", 9999), payload);

    bool arrived = bt::waitUntil([&] { return rec.calls >= 1; });
    auto healthy = tun->healthCheck();
    tun->shutdown();  // a packet is counted after its dispatch returns
    uint64_t counted = tun->threads[0].pktsIn + tun->threads[1].pktsIn;
    auto readAt = tun->lastPacketTime();
    tun.reset();
    std::string errors = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(arrived);

    auto found = udpTo(rec.snapshot(), "10.2.0.5");
    ASSERT_EQ(found.count(payload), 1u) << "the packet did not reach a reader intact";
    // The kernel chooses the IP identification; from the addresses on, and
    // for the whole UDP datagram, the packet is what the socket sent.
    const bt::Bytes& p = found[payload];
    auto expected = bt::ipv4Packet("10.2.9.9", "10.2.0.5", 17, 4242, 9999, bytes(payload));
    ASSERT_EQ(p.size(), expected.size());
    // Offset 2 is the IPv4 total length field, which must equal the bytes received: 20 + 8 + 1400
    // = 1428.
    EXPECT_EQ(portAt(p, 2), p.size());
    // Offset 12 starts the source address, past both the identification and the header checksum
    // that depends on it.
    EXPECT_TRUE(std::equal(p.begin() + 12, p.end(), expected.begin() + 12));
    EXPECT_TRUE(healthy);
    // Every dispatched packet is counted, including those whose callback threw.
    EXPECT_EQ(counted, static_cast<uint64_t>(rec.calls));
    EXPECT_GT(readAt.time_since_epoch().count(), 0);
    EXPECT_NE(errors.find(": Packet dispatch function failed: refused\n"), std::string::npos)
        << errors;
}

TEST_F(TunInterfaceTest, WrittenPacketsReachLocalSocketsAndTheirRepliesReachReaders) {
    Recorder rec;
    TunInterface tun("tnt3", MTU, {-1, -1}, rec.callback());
    bt::runOrThrow("ip addr add 10.3.0.1/24 dev tnt3");
    bt::UdpSocket server("10.3.0.1", 7777);

    // Several flows, so that the replies would be spread over every queue.
    constexpr int flows = 8;
    for (int k = 0; k < flows; ++k) {
        std::string client = "10.3.0." + std::to_string(10 + k);
        auto pkt = bt::ipv4Packet(client, "10.3.0.1", 17, static_cast<uint16_t>(5000 + k), 7777,
                                  bytes("ping " + std::to_string(k)));
        // The packet enters the kernel as if it had arrived on the device from the client address.
        tun.writePacket(pkt.data(), pkt.size());

        sockaddr_in from{};
        EXPECT_EQ(server.receive(from), "ping " + std::to_string(k));
        char addr[INET_ADDRSTRLEN];
        // The datagram must keep the written source address and port, since the reply is sent back
        // to them.
        EXPECT_EQ(std::string(inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr)), client);
        EXPECT_EQ(ntohs(from.sin_port), 5000 + k);
        server.sendTo(from, "pong " + std::to_string(k));
    }

    // Replies go back to the queue a flow was written through; a writer's
    // queue is detached from receiving, so they must all reach the readers.
    EXPECT_TRUE(bt::waitUntil([&] { return rec.calls >= flows; }));
    for (int k = 0; k < flows; ++k) {
        auto found = udpTo(rec.snapshot(), "10.3.0." + std::to_string(10 + k));
        ASSERT_EQ(found.count("pong " + std::to_string(k)), 1u) << "reply " << k << " lost";
        // Offset 22 is the UDP destination port behind the 20-byte IPv4 header, so the reply must
        // go to client port 5000 + k.
        EXPECT_EQ(portAt(found.begin()->second, 22), 5000 + k);
    }
    // One written packet per flow.
    EXPECT_EQ(tun.pktsOut, static_cast<uint64_t>(flows));
    // Every write came from this one thread, which kept a single writer queue.
    EXPECT_EQ(tun.writerHandles.size(), 1u);
}

TEST_F(TunInterfaceTest, TwoThreadsWritingFirstAtOnceGetOneQueueEach) {
    // Listed by a child process before any writer queue exists, to compare with the listing taken
    // once two are open.
    std::string inherited = bt::runOrThrow("ls /proc/self/fd");
    Recorder rec;
    TunInterface tun("tnt4", MTU, {-1}, rec.callback());
    auto pkt = bt::ipv4Packet("10.4.0.2", "10.4.0.3", 17, 1, 2, bytes("x"));
    // Taken after construction, so the difference below covers only what the writes open.
    int fds = bt::openFdCount();

    // Both threads wait at the latch, so their first writes race each other.
    std::latch start(2);
    auto writer = [&] {
        start.arrive_and_wait();
        for (int i = 0; i < 3; ++i) tun.writePacket(pkt.data(), pkt.size());
    };
    std::thread a(writer), b(writer);
    a.join();
    b.join();

    ASSERT_EQ(tun.writerHandles.size(), 2u);
    // The two threads must hold different queues.
    EXPECT_NE(tun.writerHandles.begin()->second, std::next(tun.writerHandles.begin())->second);
    EXPECT_EQ(bt::openFdCount(), fds + 2);  // later writes opened nothing more
    EXPECT_EQ(tun.pktsOut, 6u);
    EXPECT_EQ(tun.bytesOut, 6u * pkt.size());
    EXPECT_EQ(bt::runOrThrow("ls /proc/self/fd"), inherited) << "a queue would leak into commands";
}

TEST_F(TunInterfaceTest, DestructionRemovesTheDeviceAndClosesEveryQueue) {
    int fds = bt::openFdCount();
    Recorder rec;
    auto pkt = bt::ipv4Packet("10.5.0.2", "10.5.0.3", 17, 1, 2, bytes("x"));
    unsigned first = 0;
    std::vector<std::chrono::steady_clock::duration> took;
    for (int round = 0; round < ROUNDS; ++round) {
        ::testing::internal::CaptureStderr();
        auto tun =
            std::make_unique<TunInterface>("tnt5", MTU, std::vector<int>{-1, -1}, rec.callback());
        // One write from this thread and one from a thread that has already ended, so destruction
        // has two writer queues to close, one of them owned by a finished thread.
        tun->writePacket(pkt.data(), pkt.size());
        std::thread([&] { tun->writePacket(pkt.data(), pkt.size()); }).join();
        // Kept so that the device built after the loop can be shown to have a new index.
        first = if_nametoindex("tnt5");
        ASSERT_NE(first, 0u);

        auto start = std::chrono::steady_clock::now();
        tun.reset();
        took.push_back(std::chrono::steady_clock::now() - start);
        std::string errors = ::testing::internal::GetCapturedStderr();
        // A normal destruction writes nothing to standard error.
        EXPECT_EQ(errors, "");
        EXPECT_EQ(if_nametoindex("tnt5"), 0u);
        EXPECT_EQ(bt::openFdCount(), fds);
    }
    // The deletion ends the readers' waits: no one-second wait is waited out.
    expectQuickest(took, std::chrono::milliseconds(500));

    TunInterface again("tnt5", MTU, {-1}, rec.callback());
    // A new index shows that the old device was deleted rather than joined again.
    EXPECT_NE(if_nametoindex("tnt5"), first) << "not a fresh device";
}

TEST_F(TunInterfaceTest, DeviceDeletedUnderLiveReadersEndsThem) {
    const int fds = bt::openFdCount();
    Recorder rec;
    ::testing::internal::CaptureStderr();
    auto tun =
        std::make_unique<TunInterface>("tnt8", MTU, std::vector<int>{-1, -1}, rec.callback());
    ASSERT_TRUE(tun->healthCheck());

    // Removes the device from outside, while its readers still wait on their queues.
    bt::runOrThrow("ip link del tnt8");
    const double before = bt::cpuSeconds(::getpid());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double used = bt::cpuSeconds(::getpid()) - before;
    // Readers that kept waiting on a dead queue would each burn a whole CPU.
    EXPECT_LT(used, 0.2) << "CPU seconds in one second";
    // Readers get up to two seconds to notice the queue is gone and mark themselves unhealthy.
    EXPECT_TRUE(bt::waitUntil([&] { return !tun->healthCheck(); }, std::chrono::seconds(2)));
    const std::string status = tun->status();
    // Both readers must report as unhealthy, and with no traffic they show zero packets.
    EXPECT_EQ(bt::countMatches(status, ": NOT healthy, 0 packets in from OS"), 2) << status;

    tun.reset();
    const std::string errors = ::testing::internal::GetCapturedStderr();
    // Each reader logs exactly one stop line giving the queue error.
    EXPECT_EQ(bt::countMatches(errors, STAMP + ": Tun Thread [01]: Queue failed \\([^)]+\\), "
                                               "reader stopping\\.\n"),
              2)
        << errors;
    // The queues close with the readers, so no descriptor remains.
    EXPECT_EQ(bt::openFdCount(), fds);
}

TEST_F(TunInterfaceTest, DebugLinesOfTheReaders) {
    bt::LockedBuffer buffer;
    std::ostream debug(&buffer);
    // Level-1 debug lines go to a buffer that reader threads can write to at the same time; both
    // globals are restored once the interface is gone, so later tests log nothing.
    debugLevel = 1;
    debugStream = &debug;
    Recorder rec;
    auto tun =
        std::make_unique<TunInterface>("tnt9", MTU, std::vector<int>{-1, -1, -1}, rec.callback());
    // Waiting for all three start lines keeps destruction from racing the readers' own start-up.
    EXPECT_TRUE(bt::waitUntil([&] { return bt::countMatches(buffer.text(), "Starting\n") == 3; }));
    tun.reset();
    debugLevel = 0;
    debugStream = &devNull;

    const std::string text = buffer.text();
    std::string form = STAMP + ": TunInterface creating for tnt9\n";
    // The first line must be the creation line.
    EXPECT_TRUE(bt::fullMatch(text.substr(0, text.find('\n') + 1), form)) << text;
    for (int i = 0; i < 3; ++i) {
        const std::string n = std::to_string(i);
        EXPECT_EQ(bt::countMatches(text, "\n" + STAMP + ": Tun Thread " + n + ": Starting\n"), 1)
            << text;
        EXPECT_EQ(
            bt::countMatches(text, "\n" + STAMP + ": Tun Thread " + n + ": Stopping by request\n"),
            1)
            << text;
    }
    EXPECT_EQ(bt::countMatches(text, "\n" + STAMP + ": TunInterface destroying for tnt9\n"), 1)
        << text;
    // 1 creating + 3 starting + 3 stopping + 1 destroying gives 8 lines, so nothing else was
    // logged at this level.
    EXPECT_EQ(bt::countMatches(text, "\n"), 8) << text;
}

TEST_F(TunInterfaceTest, APersistentDeviceThatWasThereIsJoinedAndLeftInPlace) {
    // A persistent multi-queue device made outside the program before construction.
    bt::runOrThrow("ip tuntap add dev tnt10 mode tun multi_queue");
    const unsigned index = if_nametoindex("tnt10");
    Recorder rec;
    std::make_unique<TunInterface>("tnt10", MTU, std::vector<int>{-1}, rec.callback()).reset();
    // The same index after destruction shows that the joined device was not deleted.
    EXPECT_EQ(if_nametoindex("tnt10"), index);
    bt::runOrThrow("ip tuntap del dev tnt10 mode tun multi_queue");
}

TEST_F(TunInterfaceTest, ADeviceThatTookTheNameOfADeletedOneIsLeftInPlace) {
    Recorder rec;
    ::testing::internal::CaptureStderr();
    auto tun = std::make_unique<TunInterface>("tnt11", MTU, std::vector<int>{-1}, rec.callback());
    // Another device takes the name while the interface still exists.
    bt::runOrThrow("ip link del tnt11");
    bt::runOrThrow("ip tuntap add dev tnt11 mode tun multi_queue");
    const unsigned index = if_nametoindex("tnt11");
    tun.reset();
    ::testing::internal::GetCapturedStderr();
    // Destruction must leave in place the new device, which the interface did not create.
    EXPECT_EQ(if_nametoindex("tnt11"), index);
    bt::runOrThrow("ip tuntap del dev tnt11 mode tun multi_queue");
}

TEST_F(TunInterfaceTest, FailedConstructionThrowsAndLeavesNothingBehind) {
    struct Case {
        const char* name;
        std::vector<int> cores;
        int mtu;
        const char* text;
        int error;
    };
    const Case cases[] = {
        {"no reader, so no device", {}, MTU, "Unable to get device flags", ENODEV},
        {"MTU above what TUN takes", {-1, -1}, 70000, "Unable to set MTU", EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fds = bt::openFdCount();
        Recorder rec;
        std::vector<std::chrono::steady_clock::duration> took;
        for (int round = 0; round < ROUNDS; ++round) {
            const auto start = std::chrono::steady_clock::now();
            try {
                TunInterface tun("tnt6", c.mtu, c.cores, rec.callback());
                ADD_FAILURE() << "constructor did not throw";
            } catch (const std::system_error& e) {
                // what() is the failing step's text, then ": ", then the standard message for the
                // error code.
                EXPECT_EQ(std::string(e.what()),
                          std::string(c.text) + ": " + std::generic_category().message(c.error));
                EXPECT_EQ(e.code().value(), c.error);
            }
            took.push_back(std::chrono::steady_clock::now() - start);
            // After a failed construction, neither the device nor any descriptor is left behind.
            EXPECT_EQ(if_nametoindex("tnt6"), 0u);
            EXPECT_EQ(bt::openFdCount(), fds);
        }
        // Readers that had started end with the device, not with their
        // one-second wait: the pair table's lock is held meanwhile.
        expectQuickest(took, std::chrono::milliseconds(500));
    }
}

// Drops the network-administration capability of the calling process.
bool dropNetAdmin() {
    // Version 3 of the capability interface spreads each set over two 32-bit words, hence two data
    // entries; CAP_TO_INDEX and CAP_TO_MASK pick the word and the bit.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2];
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective &= ~CAP_TO_MASK(CAP_NET_ADMIN);
    // Clearing the permitted set as well as the effective one means the process cannot raise the
    // capability again.
    data[CAP_TO_INDEX(CAP_NET_ADMIN)].permitted &= ~CAP_TO_MASK(CAP_NET_ADMIN);
    return ::syscall(SYS_capset, &header, data) == 0;
}

TEST_F(TunInterfaceTest, WithoutNetAdminCapabilityCreationFailsWithItsText) {
    // A forked child (no other thread runs by now) inherits the namespace.
    GTEST_FLAG_SET(death_test_style, "fast");
    auto attempt = [] {
        // Exit codes tell the outcomes apart: 2 when the capability could not be dropped, 3 for
        // the wrong text or a device left behind, 4 when construction succeeded.
        if (!dropNetAdmin()) std::_Exit(2);
        Recorder rec;
        try {
            TunInterface tun("tnt7", MTU, {-1}, rec.callback());
        } catch (const std::system_error& e) {
            bool right = std::string(e.what()) ==
                             "Unable to create TUN device (does this process have CAP_NET_ADMIN "
                             "capability?): Operation not permitted" &&
                         if_nametoindex("tnt7") == 0;
            std::_Exit(right ? 0 : 3);
        }
        std::_Exit(4);
    };
    // Besides exit code 0, the child's standard error must hold the logged failure line, in which
    // the reason follows the text after a space.
    EXPECT_EXIT(
        attempt(), ::testing::ExitedWithCode(0),
        R"(: Unable to create TUN device \(does this process have CAP_NET_ADMIN capability\?\) Operation not permitted)");
}

}  // namespace
