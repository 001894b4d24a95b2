// Running out of descriptors while new endpoints keep coming: the endpoints
// that cannot get a pair cost the others nothing, and they try again at a
// steady pace rather than with every datagram.
#include <arpa/inet.h>
#include <dirent.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "handler_fixture.h"
#include "procfs.h"
#include "textmatch.h"

namespace handler_test {
namespace {

using brenlo::testing::ipv4Packet;
using brenlo::testing::UdpSocket;
using Clock = std::chrono::steady_clock;

// One thread per core on the 8-core machine, as the program has by default.
constexpr int THREADS = 8;
// Descriptors left to the handler once its first pair is made: room for a few
// pairs and part of one more, so that an attempt takes some descriptors
// before it fails.
constexpr int ROOM = 73;
constexpr int NEWCOMERS = 60;
constexpr auto BURST = 5s;
// A reader waits up to a second for its queue: a pause of three quarters of
// that on an unrelated endpoint, beyond what the test's own threads stalled,
// means somebody waited for a reader. Without that fault the thread
// sanitizer's slower pair set-up reached 461 ms on a busy machine.
constexpr auto LONGEST_PAUSE = 750ms;

constexpr uint64_t STEADY_ID = 0x5eadf;
constexpr uint16_t STEADY_PORT = 45000;

// Routed out of the steady endpoint's egress interface once the test has
// added the route, so that every datagram of it comes back.
const Bytes STEADY_FLOW = ipv4Packet("192.0.2.9", "203.0.113.200", 17, 7000, 53, Bytes(16, 's'));
// Routed nowhere.
const Bytes NEWCOMER_FLOW = ipv4Packet("192.0.2.5", "198.51.100.7", 17, 5000, 53, Bytes(8, 'a'));

std::string text(in_addr addr) {
    char buffer[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &addr, buffer, sizeof buffer);
    return buffer;
}

// The descriptor limit under which the process can open exactly `room`
// more: descriptors take the lowest free numbers, so the limit lies just past
// the room-th free one.
rlim_t limitLeaving(int room) {
    std::set<int> open;
    DIR* dir = ::opendir("/proc/self/fd");
    for (dirent* entry; (entry = ::readdir(dir)) != nullptr;)
        if (entry->d_name[0] != '.') open.insert(std::atoi(entry->d_name));
    open.erase(::dirfd(dir));
    ::closedir(dir);
    int fd = 0;
    for (int free = 0;; ++fd) {
        free += open.count(fd) == 0;
        if (free == room) break;
    }
    return static_cast<rlim_t>(fd + 1);
}

// Datagrams of the load balancer from sockets made beforehand (none can be
// made once the descriptors are short), each endpoint from a port of its own.
class Sender {
public:
    Sender(brenlo::testing::LbSim& lb, const std::vector<uint16_t>& ports)
        : to_(brenlo::testing::ipv4Endpoint(text(lb.hostAddress()), GENEVE_PORT)) {
        brenlo::testing::ThreadInNetns inside(lb.netns().path());
        for (uint16_t port : ports)
            sockets_.push_back(std::make_unique<UdpSocket>(text(lb.lbAddress()), port));
    }
    void send(size_t which, const Bytes& datagram) const {
        sockets_[which]->sendTo(to_, std::string(datagram.begin(), datagram.end()));
    }

private:
    sockaddr_in to_;
    std::vector<std::unique_ptr<UdpSocket>> sockets_;
};

class Descriptors : public HandlerTest {
protected:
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

    rlimit saved_{};
};

TEST_F(Descriptors, EndpointsWithoutRoomForAPairHoldNoOtherEndpointBackAndRetryAtAPace) {
#ifdef __SANITIZE_ADDRESS__
    // The undefined-behaviour checks that come with it here read an object's
    // type through a pipe, and report every object whose type they have not
    // cached as invalid once no descriptor is left.
    GTEST_SKIP() << "the vptr check needs descriptors";
#endif
    const int fdsBefore = brenlo::testing::openFdCount();
    std::atomic<int> created{0};
    auto handler = std::make_unique<GeneveHandler>(
        [&](std::string, std::string, unsigned long) { ++created; },
        [](std::string, std::string, unsigned long) {}, 0, std::vector<int>(THREADS, -1),
        std::vector<int>(THREADS, -1));

    std::vector<uint16_t> ports{STEADY_PORT};
    for (uint16_t i = 0; i < NEWCOMERS; ++i) ports.push_back(static_cast<uint16_t>(47000 + i));
    const Sender sender(lb(), ports);
    const Bytes steadyDatagram = datagram(STEADY_ID, STEADY_FLOW);
    sender.send(0, steadyDatagram);
    ASSERT_TRUE(eventually([&] { return hasPair(*handler, STEADY_ID); }));
    brenlo::testing::runOrThrow("ip route add 203.0.113.200/32 dev tno-" + toBase60(STEADY_ID));
    ASSERT_TRUE(eventually([&] {
        sender.send(0, steadyDatagram);
        return lb().receive(100ms).has_value();
    }));
    lb().drain();

    // The control: how long the test's own sending and receiving threads
    // went without running, which a busy machine makes long and which no
    // fault of the handler does. A late sender does not catch up, so that it
    // sends no burst that the sockets would drop.
    std::atomic<bool> stopping{false};
    std::atomic<int> sent{0}, returned{0};
    Clock::duration longest{}, sendStall{}, receiveStall{};
    std::thread steady([&] {
        auto last = Clock::now();
        for (auto next = last; !stopping; next = std::max(next + 2ms, Clock::now())) {
            std::this_thread::sleep_until(next);
            const auto now = Clock::now();
            sendStall = std::max(sendStall, now - last);
            last = now;
            sender.send(0, steadyDatagram);
            ++sent;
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
            lastReturn = now;
        }
    });

    std::string errors;
    int failing = 0;
    {
        StderrCapture stderrCapture;
        limitTo(limitLeaving(ROOM));
        // Sixty endpoints arrive, ten datagrams a second each.
        const auto start = Clock::now();
        for (auto next = start; Clock::now() - start < BURST; next += 100ms) {
            std::this_thread::sleep_until(next);
            for (int i = 1; i <= NEWCOMERS; ++i)
                sender.send(static_cast<size_t>(i), datagram(0x1000 + i, NEWCOMER_FLOW));
        }
        stopping = true;
        steady.join();
        returns.join();
        int without = 0;
        for (int i = 1; i <= NEWCOMERS; ++i)
            if (!hasPair(*handler, 0x1000 + i)) without = i, ++failing;

        // With descriptors again, an endpoint that had none gets its pair.
        unlimit();
        if (without != 0) {
            EXPECT_TRUE(eventually([&] {
                sender.send(static_cast<size_t>(without),
                            datagram(0x1000 + without, NEWCOMER_FLOW));
                return hasPair(*handler, 0x1000 + without);
            }));
        }
        errors = stderrCapture.text();
    }
    const int attempts =
        brenlo::testing::countMatches(errors, ": QUARN : Tunnel creation failed: ");
    auto ms = [](Clock::duration d) {
        return static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    const auto ownStall = std::max(sendStall, receiveStall);
    std::printf(
        "steady endpoint: %d sent, %d returned, longest pause %lld ms (the test's own threads "
        "stalled up to %lld ms); %d of %d newcomers without a pair, %d failed creations\n",
        sent.load(), returned.load(), ms(longest), ms(ownStall), failing, NEWCOMERS, attempts);

    ASSERT_GT(failing, 0) << "the limit should have left some endpoints without a pair";
    EXPECT_LT(failing, NEWCOMERS) << "the limit should have left room for some pairs";
    EXPECT_GE(returned * 10, sent * 9);
    EXPECT_LT(longest, LONGEST_PAUSE + ownStall);
    // One try when an endpoint comes and one a second after a failure: a
    // count that a slow machine can only make smaller.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(BURST).count();
    EXPECT_LE(attempts, failing * static_cast<int>(seconds + 2)) << errors.substr(0, 2000);

    handler.reset();
    EXPECT_EQ(brenlo::testing::run("ip -o link show | grep -c ' tn[io]-'").output, "0\n");
    EXPECT_EQ(brenlo::testing::openFdCount(), fdsBefore + static_cast<int>(ports.size()));
}

}  // namespace
}  // namespace handler_test
