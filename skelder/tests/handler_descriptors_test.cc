// Running out of descriptors while new endpoints keep coming: the endpoints
// that cannot get a pair cost the others nothing, they try again at a steady
// pace rather than with every datagram and keep nothing of their tries, and a
// pair that is made forwards everything.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <system_error>
#include <utility>

#include "handler_fixture.h"
#include "procfs.h"
#include "textmatch.h"

namespace handler_test {
namespace {

using brenlo::testing::ipv4Packet;
using brenlo::testing::limitLeaving;
using Clock = std::chrono::steady_clock;

// One thread per core on the 8-core machine, as the program has by default.
constexpr int THREADS = 8;
// What a pair holds once every receiver has written into it: a queue per
// reader and a routing socket per interface, and a writer queue per receiver.
constexpr int PAIR = 2 * (THREADS + 1) + THREADS;
// Descriptors left to the handler once its first pair is made: room for the
// writer queues that pair may still open, a few pairs and part of one more,
// so that an attempt takes some descriptors before it fails.
constexpr int ROOM = (THREADS - 1) + 3 * PAIR + 13;
constexpr int NEWCOMERS = 60;
// A load balancer spreads an endpoint's flows over source ports, and so over
// the receivers.
constexpr int PORTS_PER_NEWCOMER = 16;
constexpr auto BURST = 5s;
// The fault this case exists for holds the pair table's lock while a reader's
// one-second wait is waited out, again and again after the last pair that
// could be made (a pause of the whole burst). Making a pair holds the lock
// too, for as long as the kernel takes to make two devices, which device work
// elsewhere lengthens to seconds: the part of a pause up to the moment when
// the last pair made within it was ready (its egress device up with the
// pair's MTU, the last step of making it) is that cost, and only what follows
// it counts. The end of the create hook would excuse a lock held on after the
// devices were made.
constexpr auto READER_WAIT = 1s;
// Shorter gaps between two returns are no pause.
constexpr auto PAUSE = 20ms;
constexpr uint64_t STEADY_ID = 0x5eadf;
// The steady endpoint's flows, too, come from many source ports and so reach
// every receiver: a receiver that waits for the kernel (a writer queue's
// first attach for a new pair takes its configuration lock) then holds up a
// share of its datagrams, not all of them, while a thread that holds the pair
// table's lock holds up all.
constexpr uint16_t STEADY_PORT = 45000;
constexpr int STEADY_PORTS = 16;

// Routed out of the steady endpoint's egress interface once the test has
// added the route, so that every datagram of it comes back.
const Bytes STEADY_FLOW = ipv4Packet("192.0.2.9", "203.0.113.200", 17, 7000, 53, Bytes(16, 's'));
// Routed nowhere.
const Bytes NEWCOMER_FLOW = ipv4Packet("192.0.2.5", "198.51.100.7", 17, 5000, 53, Bytes(8, 'a'));

// The lines about datagrams that found no writer queue, in the wording of the
// handler and of the code before it; each match runs to its line's end.
const char* const MISSING_QUEUE = "(No writer queue|Unable to open /dev/net/tun)[^\n]*";

std::string text(in_addr addr) {
    char buffer[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &addr, buffer, sizeof buffer);
    return buffer;
}

long long ms(Clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Datagrams of the load balancer from any source port, through one raw
// socket made beforehand (none can be made once the descriptors are short).
class Sender {
public:
    explicit Sender(brenlo::testing::LbSim& lb)
        : lb_(text(lb.lbAddress())),
          host_(text(lb.hostAddress())),
          to_(brenlo::testing::ipv4Endpoint(host_, GENEVE_PORT)) {
        brenlo::testing::ThreadInNetns inside(lb.netns().path());
        raw_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
        if (raw_ < 0) throw std::system_error(errno, std::generic_category(), "raw socket");
    }
    ~Sender() { ::close(raw_); }
    void from(uint16_t port, const Bytes& datagram) const {
        const Bytes packet = ipv4Packet(lb_, host_, 17, port, GENEVE_PORT, datagram);
        ::sendto(raw_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to_),
                 sizeof to_);
    }

private:
    std::string lb_, host_;
    sockaddr_in to_;
    int raw_ = -1;
};

// Sends `count` datagrams, `datagramOf(i)` from port `portOf(i)`, with a
// millisecond's pause after every ten so that the receivers' sockets drop
// none.
void sendPaced(const Sender& sender, int count, const std::function<uint16_t(int)>& portOf,
               const std::function<Bytes(int)>& datagramOf) {
    for (int i = 0; i < count; ++i) {
        sender.from(portOf(i), datagramOf(i));
        if (i % 10 == 9) std::this_thread::sleep_for(1ms);
    }
}

// The lines of a fault that recurs with every datagram: at least one, at
// most one a second (and one at the start), each in the full wording.
void expectPacedLines(const std::string& errors, const std::string& anyLine,
                      const std::string& fullLine, Clock::duration elapsed) {
    const int lines = brenlo::testing::countMatches(errors, anyLine);
    std::printf("%d lines in %lld ms\n", lines, ms(elapsed));
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, std::chrono::ceil<std::chrono::seconds>(elapsed).count() + 1)
        << errors.substr(0, 2000);
    EXPECT_EQ(brenlo::testing::countMatches(errors, fullLine), lines) << errors.substr(0, 2000);
}

// When each egress device of a new pair was ready, up with the pair's MTU:
// the kernel's own account, from its link notifications in the test's
// namespace, taken as they come.
class EgressReadiness {
public:
    EgressReadiness() {
        fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "netlink socket");
        const int size = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        const timeval wait{0, 50 * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        sockaddr_nl addr{};
        addr.nl_family = AF_NETLINK;
        addr.nl_groups = RTMGRP_LINK;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            throw std::system_error(errno, std::generic_category(), "netlink bind");
        }
        thread_ = std::thread([this] { watch(); });
    }
    ~EgressReadiness() { stop(); }
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }
    // After stop(): the moments, and whether notifications were lost.
    const std::vector<Clock::time_point>& times() const { return times_; }
    bool lost() const { return lost_; }

private:
    void watch() {
        alignas(nlmsghdr) char buffer[1 << 16];
        std::set<std::string> seen;
        while (!stopping_) {
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            const auto now = Clock::now();
            if (got < 0) {
                lost_ = lost_ || errno == ENOBUFS;
                continue;
            }
            int left = static_cast<int>(got);
            for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left);
                 h = NLMSG_NEXT(h, left)) {
                if (h->nlmsg_type != RTM_NEWLINK) continue;
                const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
                std::string name;
                unsigned mtu = 0;
                int length = static_cast<int>(IFLA_PAYLOAD(h));
                for (auto* a = IFLA_RTA(info); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
                    if (a->rta_type == IFLA_IFNAME) name = static_cast<const char*>(RTA_DATA(a));
                    if (a->rta_type == IFLA_MTU) std::memcpy(&mtu, RTA_DATA(a), sizeof mtu);
                }
                if (name.starts_with("tno-") && (info->ifi_flags & IFF_UP) != 0 &&
                    mtu == static_cast<unsigned>(TUNNEL_MTU) && seen.insert(name).second)
                    times_.push_back(now);
            }
        }
    }

    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    bool lost_ = false;
    std::vector<Clock::time_point> times_;
    std::thread thread_;
};

class Descriptors : public HandlerTest {
protected:
    void SetUp() override {
#ifdef __SANITIZE_ADDRESS__
        // The undefined-behaviour checks that come with it here read an
        // object's type through a pipe, and report every object whose type
        // they have not cached as invalid once no descriptor is left.
        GTEST_SKIP() << "the vptr check needs descriptors";
#endif
    }
    void TearDown() override {
        if (saved_.rlim_cur != 0) ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    void limitTo(rlim_t soft) {
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
        rlimit tight = saved_;
        tight.rlim_cur = soft;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    }
    void unlimit() {
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved_), 0);
        saved_.rlim_cur = 0;
    }

    std::unique_ptr<GeneveHandler> handlerWith(
        int udpThreads, int tunThreads,
        HookCallback create = [](std::string, std::string, unsigned long) {}) {
        return std::make_unique<GeneveHandler>(
            std::move(create), [](std::string, std::string, unsigned long) {}, 0,
            std::vector<int>(udpThreads, -1), std::vector<int>(tunThreads, -1));
    }

    static uint64_t received(GeneveHandler& handler) {
        uint64_t total = 0;
        for (auto& slot : handler.udpRcvr.threads) total += slot.pktsIn;
        return total;
    }

    // Returns once the receivers have taken `total` datagrams, or none
    // more for half a second (a busy machine's sockets drop some).
    static void settle(GeneveHandler& handler, uint64_t total) {
        uint64_t last = received(handler);
        for (auto quiet = Clock::now(); last < total && Clock::now() - quiet < 500ms;) {
            std::this_thread::sleep_for(10ms);
            const uint64_t now = received(handler);
            if (now != last) quiet = Clock::now();
            last = now;
        }
        std::printf("%llu of %llu datagrams received\n", static_cast<unsigned long long>(last),
                    static_cast<unsigned long long>(total));
    }

    static uint64_t written(GeneveHandler& handler, uint64_t id) {
        std::shared_lock guard(handler.tunnelLock);
        auto it = handler.tunnelIn.find(id);
        return it == handler.tunnelIn.end() ? 0 : it->second->pktsOut.load();
    }

    rlimit saved_{};
};

TEST_F(Descriptors, EndpointsWithoutRoomForAPairHoldNoOtherEndpointBackAndMadePairsForwardAll) {
    const int fdsBefore = brenlo::testing::openFdCount();
    auto handler = handlerWith(THREADS, THREADS);

    const Sender sender(lb());
    const Bytes steadyDatagram = datagram(STEADY_ID, STEADY_FLOW);
    sender.from(STEADY_PORT, steadyDatagram);
    ASSERT_TRUE(eventually([&] { return hasPair(*handler, STEADY_ID); }));
    brenlo::testing::runOrThrow("ip route add 203.0.113.200/32 dev tno-" + toBase60(STEADY_ID));
    ASSERT_TRUE(eventually([&] {
        sender.from(STEADY_PORT, steadyDatagram);
        return lb().receive(100ms).has_value();
    }));
    lb().drain();

    EgressReadiness ready;
    // The control: how long the test's own sending and receiving threads
    // went without running, which a busy machine makes long and which no
    // fault of the handler does. A late sender does not catch up, so that it
    // sends no burst that the sockets would drop.
    std::atomic<bool> stopping{false};
    std::atomic<int> returned{0};
    Clock::duration longest{}, sendStall{}, receiveStall{};
    struct Span {
        Clock::time_point from, to;
    };
    std::vector<Span> pauses;
    std::atomic<Clock::time_point> lastReturnSeen{Clock::now()};
    std::vector<Clock::time_point> sends;
    sends.reserve(5000);
    std::thread steady([&] {
        auto last = Clock::now();
        for (auto next = last; !stopping; next = std::max(next + 2ms, Clock::now())) {
            std::this_thread::sleep_until(next);
            const auto now = Clock::now();
            sendStall = std::max(sendStall, now - last);
            last = now;
            sender.from(static_cast<uint16_t>(STEADY_PORT + sends.size() % STEADY_PORTS),
                        steadyDatagram);
            sends.push_back(now);
        }
    });
    std::thread returns([&] {
        auto lastReturn = Clock::now(), lastLook = lastReturn;
        while (!stopping) {
            const auto packet = lb().receive(50ms);
            const auto now = Clock::now();
            receiveStall = std::max(receiveStall, now - lastLook - 50ms);
            lastLook = now;
            longest = std::max(longest, now - lastReturn);
            if (!packet) continue;
            const size_t ipLength = ((*packet)[0] & 0x0f) * 4u;
            if (((*packet)[ipLength] << 8 | (*packet)[ipLength + 1]) != STEADY_PORT) continue;
            ++returned;
            if (now - lastReturn >= PAUSE) pauses.push_back({lastReturn, now});
            lastReturn = now;
            lastReturnSeen = now;
        }
        if (Clock::now() - lastReturn >= PAUSE) pauses.push_back({lastReturn, Clock::now()});
    });

    std::string errors;
    int failing = 0, shortPairs = 0;
    // Per endpoint, the steady one first: the datagrams that reached its
    // pair (its flow's count, which datagrams that a busy machine drops
    // before the handler do not inflate) and those written into its ingress
    // interface.
    auto idOf = [](int i) { return i == 0 ? STEADY_ID : 0x1000 + static_cast<uint64_t>(i); };
    std::vector<uint64_t> reachedPair(NEWCOMERS + 1, 0);
    std::vector<uint64_t> writtenByPair(NEWCOMERS + 1, 0);
    {
        StderrCapture stderrCapture;
        limitTo(limitLeaving(ROOM));
        // Sixty endpoints arrive, ten datagrams a second each, each datagram
        // from the next of the endpoint's source ports.
        const auto start = Clock::now();
        int round = 0;
        for (auto next = start; Clock::now() - start < BURST; next += 100ms, ++round) {
            std::this_thread::sleep_until(next);
            for (int i = 1; i <= NEWCOMERS; ++i) {
                sender.from(static_cast<uint16_t>(47000 + i * PORTS_PER_NEWCOMER +
                                                  round % PORTS_PER_NEWCOMER),
                            datagram(0x1000 + i, NEWCOMER_FLOW));
            }
        }
        // A creation still under way holds the steady endpoint back: its
        // pause ends, and so counts, only with a return.
        const auto burstEnd = Clock::now();
        eventually([&] { return lastReturnSeen.load() > burstEnd; }, 10s);
        stopping = true;
        steady.join();
        returns.join();
        ready.stop();
        for (int i = 1; i <= NEWCOMERS; ++i) failing += !hasPair(*handler, idOf(i));
        // A receiver's first write into a pair attaches a queue, which waits
        // for the kernel's configuration lock (for seconds, when namespaces
        // are dismantled elsewhere): the writes get a while to catch up with
        // what reached the pairs.
        auto measure = [&] {
            int shortNow = 0;
            for (int i = 0; i <= NEWCOMERS; ++i) {
                writtenByPair[i] = written(*handler, idOf(i));
                const auto flow = findFlow(
                    *handler, idOf(i), keyOf<PacketHeaderV4>(i == 0 ? STEADY_FLOW : NEWCOMER_FLOW));
                reachedPair[i] = flow ? flow->seenCount : 0;
                shortNow += writtenByPair[i] * 100 < reachedPair[i] * 95;
            }
            return shortNow;
        };
        eventually([&] { return measure() == 0; }, 60s);
        shortPairs = measure();

        // With descriptors again, the endpoints that had none get their
        // pairs: those whose datagrams still wait in the receivers' sockets
        // first, each creation waiting for the kernel's configuration lock
        // some twenty times, which namespaces dismantled elsewhere hold for
        // up to a second each time. One more of them is enough.
        std::vector<int> without;
        for (int i = 1; i <= NEWCOMERS; ++i)
            if (!hasPair(*handler, idOf(i))) without.push_back(i);
        unlimit();
        if (!without.empty()) {
            EXPECT_TRUE(eventually(
                [&] {
                    sender.from(47000, datagram(idOf(without.front()), NEWCOMER_FLOW));
                    return std::any_of(without.begin(), without.end(),
                                       [&](int i) { return hasPair(*handler, idOf(i)); });
                },
                60s));
        }
        errors = stderrCapture.text();
    }
    const int failureLines =
        brenlo::testing::countMatches(errors, ": QUARN : Tunnel creation failed: ");
    const int missingQueueLines = brenlo::testing::countMatches(errors, MISSING_QUEUE);
    const auto ownStall = std::max(sendStall, receiveStall);
    // What the making of no pair explains: the longest such part of a pause,
    // and the datagrams sent while a creation held the receivers back (their
    // sockets overflow meanwhile), which need not come back.
    Clock::duration unexplained{};
    size_t excused = 0;
    for (const Span& pause : pauses) {
        auto explainedTo = pause.from;
        for (auto end : ready.times())
            if (end > explainedTo && end <= pause.to) explainedTo = end;
        unexplained = std::max(unexplained, pause.to - explainedTo);
        excused += static_cast<size_t>(std::count_if(sends.begin(), sends.end(), [&](auto at) {
            return at >= pause.from && at < explainedTo;
        }));
    }
    const int sent = static_cast<int>(sends.size());
    std::string pairs;
    for (int i = 0; i <= NEWCOMERS; ++i) {
        if (reachedPair[i] == 0) continue;
        // Piece by piece: GCC's -O3 takes a chain of concatenations for an
        // overlapping copy (-Wrestrict).
        pairs += ' ';
        pairs += std::to_string(writtenByPair[i]);
        pairs += '/';
        pairs += std::to_string(reachedPair[i]);
    }
    std::printf(
        "steady endpoint: %d sent, %d returned, %zu (%.1f %%) sent while a creation held it back; "
        "longest pause %lld ms, of it %lld ms after the last pair made within it was ready (the "
        "test's own threads stalled up to %lld ms); %d of %d newcomers without a pair; made pairs "
        "wrote (written/"
        "reached):%s; %d creation failure lines, %d lines about missing writer queues\n",
        sent, returned.load(), excused,
        sent > 0 ? 100.0 * static_cast<double>(excused) / sent : 0.0, ms(longest), ms(unexplained),
        ms(ownStall), failing, NEWCOMERS, pairs.c_str(), failureLines, missingQueueLines);

    ASSERT_GT(failing, 0) << "the limit should have left some endpoints without a pair";
    EXPECT_LT(failing, NEWCOMERS) << "the limit should have left room for some pairs";
    // How many returns come back is not checked: the fault loses nearly
    // all (0-2 of 2500) through the pause checked here, while a busy machine
    // loses a varying share on the way (the receivers' sockets and the
    // stack's queues overflow: 3-40 % came back under the thread sanitizer
    // with every core busy and devices made elsewhere, before and after the
    // fix alike). What the handler itself drops is counted per pair below.
    EXPECT_LT(unexplained, READER_WAIT + ownStall);
    EXPECT_FALSE(ready.lost()) << "link notifications were lost";
    EXPECT_EQ(shortPairs, 0) << "made pairs that wrote less than 95 % of their datagrams";
    // At most one line a second, each for its pair: a count that a slow
    // machine can only make smaller.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(BURST).count();
    EXPECT_LE(failureLines, static_cast<int>(seconds + 2)) << errors.substr(0, 2000);
    EXPECT_LE(missingQueueLines, (NEWCOMERS - failing) * static_cast<int>(seconds + 2))
        << errors.substr(0, 2000);

    handler.reset();
    EXPECT_EQ(brenlo::testing::run("ip -o link show | grep -c ' tn[io]-'").output, "0\n");
    EXPECT_EQ(brenlo::testing::openFdCount(), fdsBefore + 1);  // the sender's socket
}

TEST_F(Descriptors, FailedCreationsKeepNothingAndAreReportedOnceASecond) {
    auto handler = handlerWith(2, 1);
    const Sender sender(lb());
    // Endpoints that never come again, as a stream of random IDs would be.
    constexpr int IDS = 400;
    std::mt19937_64 random(7);
    {
        StderrCapture stderrCapture;
        limitTo(limitLeaving(3));
        const auto start = Clock::now();
        sendPaced(
            sender, IDS, [](int) { return uint16_t{40000}; },
            [&](int) { return datagram(random(), NEWCOMER_FLOW); });
        settle(*handler, IDS);
        const auto took = Clock::now() - start;
        unlimit();
        // Each line names the reason and how many endpoints failed.
        expectPacedLines(stderrCapture.text(), ": QUARN : Tunnel creation failed: ",
                         ": QUARN : Tunnel creation failed: Too few descriptors for a pair: Too "
                         "many open files \\([0-9]+ endpoints? since the last such line\\)",
                         took);
    }
    std::shared_lock guard(handler->tunnelLock);
    EXPECT_EQ(handler->flowCacheV4.size(), 0u);
    EXPECT_EQ(handler->flowCacheV6.size(), 0u);
    EXPECT_EQ(handler->flowCacheV4Locks.size(), 0u);
    EXPECT_EQ(handler->flowCacheV6Locks.size(), 0u);
}

TEST_F(Descriptors, AWriterQueueThatCannotBeHadIsReportedOnceASecondWithItsDrops) {
    auto handler = handlerWith(THREADS, 1);
    const Sender sender(lb());
    const uint64_t id = 0xa11;
    sender.from(40000, datagram(id, NEWCOMER_FLOW));
    ASSERT_TRUE(eventually([&] { return written(*handler, id) == 1; }));
    const uint64_t before = received(*handler);

    // Something else takes every descriptor that is left.
    constexpr int DATAGRAMS = 2000;
    {
        StderrCapture stderrCapture;
        limitTo(limitLeaving(1));
        const int taken = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(taken, 0);
        const auto start = Clock::now();
        sendPaced(
            sender, DATAGRAMS, [](int i) { return static_cast<uint16_t>(41000 + i % 16); },
            [&](int) { return datagram(id, NEWCOMER_FLOW); });
        settle(*handler, before + DATAGRAMS);
        const auto took = Clock::now() - start;
        ::close(taken);
        unlimit();
        std::printf("%d datagrams from 16 ports, %llu written\n", DATAGRAMS,
                    static_cast<unsigned long long>(written(*handler, id)));
        // Each line names the reason and how many datagrams were dropped.
        expectPacedLines(stderrCapture.text(), MISSING_QUEUE,
                         "No writer queue for tni-[0-9A-Za-z]+ \\(Unable to open /dev/net/tun: "
                         "Too many open files\\): [0-9]+ datagrams? dropped",
                         took);
    }
    // With descriptors back, every datagram goes in.
    const uint64_t writtenBefore = written(*handler, id);
    for (int i = 0; i < 16; ++i)
        sender.from(static_cast<uint16_t>(41000 + i), datagram(id, NEWCOMER_FLOW));
    EXPECT_TRUE(eventually([&] { return written(*handler, id) == writtenBefore + 16; }))
        << written(*handler, id) - writtenBefore << " of 16 written";
}

}  // namespace
}  // namespace handler_test
