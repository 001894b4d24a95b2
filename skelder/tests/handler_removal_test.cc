// Taking pairs out, idle or failed, while other endpoints' traffic flows: no
// other endpoint waits for it, and a pair forwards until its own destroy hook.
#include <arpa/inet.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "handler_fixture.h"

namespace handler_test {
namespace {

using brenlo::testing::ipv4Packet;
using brenlo::testing::runOrThrow;
using Clock = std::chrono::steady_clock;

// A pause of the steady endpoint that counts as a stall. The faults these
// tests exist for hold every other endpoint for a reader's wait (600-700 ms
// after each removal, the whole time a creation keeps failing); a busy
// machine's network configuration elsewhere holds the pair table's lock now
// and then for a few hundred milliseconds too, but not after most events.
constexpr auto STALL = 300ms;

// An inner packet that the stack routes out of the egress interface of `id`
// once `routeOut` has run, so that it comes back to the load balancer.
Bytes routedFlow(int host) {
    return ipv4Packet("192.0.2.9", "203.0.113." + std::to_string(host), 17, 7000, 53,
                      Bytes(16, 's'));
}
void routeOut(uint64_t id, int host) {
    runOrThrow("ip route add 203.0.113." + std::to_string(host) + "/32 dev tno-" + toBase60(id));
}

// The UDP source port of a datagram that came back (the flow's port at the
// load balancer).
uint16_t returnPort(const Bytes& packet) {
    const size_t ipLength = (packet[0] & 0x0f) * 4u;
    return static_cast<uint16_t>(packet[ipLength] << 8 | packet[ipLength + 1]);
}

// Datagrams that the receivers' sockets dropped for want of room.
uint64_t receiverDrops() {
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);
    uint64_t drops = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, field;
        fields >> slot >> local;
        if (!local.ends_with(":17C1")) continue;  // port 6081
        while (fields >> field) {
        }
        drops += std::stoull(field);
    }
    return drops;
}

// An endpoint of the load balancer that sends 500 datagrams a second, all of
// which the stack sends back through its pair: the pauses between two that
// came back show when and how long its receiver was held up.
class SteadyEndpoint {
public:
    static constexpr uint16_t PORT = 45000;
    static constexpr int HOST = 200;

    SteadyEndpoint(brenlo::testing::LbSim& lb, GeneveHandler& handler, uint64_t id)
        : lb_(lb), datagram_(datagram(id, routedFlow(HOST))) {
        lb_.send(PORT, datagram_);
        EXPECT_TRUE(eventually([&] { return hasPair(handler, id); }));
        routeOut(id, HOST);
        sender_ = std::thread([this] { send(); });
        EXPECT_TRUE(eventually([&] { return lb_.receive(100ms).has_value(); }));
        receiver_ = std::thread([this] { receive(); });
    }
    ~SteadyEndpoint() {
        if (sender_.joinable()) stop();
    }

    struct Pause {
        Clock::time_point from, to;
    };

    // Stops the traffic; the pauses between two returns, and between the last
    // one and now, of at least 20 ms.
    std::vector<Pause> stop() {
        const auto end = Clock::now();
        stopping_ = true;
        sender_.join();
        receiver_.join();
        if (end - last_ >= 20ms) pauses_.push_back({last_, end});
        return pauses_;
    }

private:
    void send() {
        brenlo::testing::ThreadInNetns inside(lb_.netns().path());
        char lbAddress[INET_ADDRSTRLEN], host[INET_ADDRSTRLEN];
        const in_addr lb = lb_.lbAddress(), us = lb_.hostAddress();
        ::inet_ntop(AF_INET, &lb, lbAddress, sizeof lbAddress);
        ::inet_ntop(AF_INET, &us, host, sizeof host);
        brenlo::testing::UdpSocket socket(lbAddress, PORT);
        const std::string payload(datagram_.begin(), datagram_.end());
        for (auto next = Clock::now(); !stopping_; next += 2ms) {
            std::this_thread::sleep_until(next);
            socket.sendTo(host, GENEVE_PORT, payload);
        }
    }
    void receive() {
        last_ = Clock::now();
        while (!stopping_) {
            auto packet = lb_.receive(50ms);
            if (!packet || returnPort(*packet) != PORT) continue;
            const auto now = Clock::now();
            if (now - last_ >= 20ms) pauses_.push_back({last_, now});
            last_ = now;
        }
    }

    brenlo::testing::LbSim& lb_;
    const Bytes datagram_;
    std::atomic<bool> stopping_{false};
    std::vector<Pause> pauses_;
    Clock::time_point last_;
    std::thread sender_, receiver_;
};

using Pauses = std::vector<SteadyEndpoint::Pause>;

long long ms(Clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The longest part of [from, to) that the endpoint spent in one pause.
Clock::duration longestPauseIn(const Pauses& pauses, Clock::time_point from, Clock::time_point to) {
    Clock::duration longest{};
    for (const auto& pause : pauses)
        longest = std::max(longest, std::min(pause.to, to) - std::max(pause.from, from));
    return longest;
}

class Removal : public HandlerTest {
protected:
    static void SetUpTestSuite() {
        HandlerTest::SetUpTestSuite();
        // New interfaces without IPv6 send no listener reports of their own,
        // which would make an idle pair look busy.
        runOrThrow("sysctl -qw net.ipv6.conf.default.disable_ipv6=1");
    }

    // A handler whose hooks only count, so that they cost nothing.
    std::unique_ptr<GeneveHandler> countingHandler(int destroyTimeout, int udpThreads,
                                                   int tunThreads) {
        return std::make_unique<GeneveHandler>(
            [this](std::string, std::string, unsigned long) { ++created_; },
            [this](std::string, std::string, unsigned long) { ++destroyed_; }, destroyTimeout,
            std::vector<int>(udpThreads, -1), std::vector<int>(tunThreads, -1));
    }

    // Sends the datagram from 16 source ports, which the receivers' shared
    // port spreads over all of them, every `period` until stopped.
    class Spreader {
    public:
        Spreader(uint64_t id, std::chrono::milliseconds period)
            : thread_([this, id, period] {
                  std::vector<uint16_t> ports;
                  for (uint16_t port = 46000; port < 46016; ++port) ports.push_back(port);
                  while (!stopping_) {
                      lb().sendFromPorts(ports, datagram(id, FLOW));
                      std::this_thread::sleep_for(period);
                  }
              }) {}
        ~Spreader() {
            stopping_ = true;
            thread_.join();
        }

    private:
        std::atomic<bool> stopping_{false};
        std::thread thread_;
    };

    // Not routed anywhere: a pair that only carries it stays idle.
    static inline const Bytes FLOW =
        ipv4Packet("192.0.2.5", "198.51.100.7", 17, 5000, 53, Bytes(8, 'a'));
    std::atomic<int> created_{0}, destroyed_{0};
};

TEST_F(Removal, AReturningEndpointHoldsUpNoOtherEndpoint) {
    auto handler = countingHandler(1, 4, 1);
    SteadyEndpoint steady(lb(), *handler, 0x57ead);
    const uint64_t drops = receiverDrops();
    // A sweep and the time until the next: the returning pair is made again
    // in it, its old devices possibly still going.
    constexpr int SWEEPS = 4;
    std::vector<Clock::time_point> sweeps;
    {
        // The endpoint's pair is idle, removed by every sweep and made again
        // by its next datagrams, which reach every receiver.
        Spreader returning(0xbac, 50ms);
        for (int sweep = 0; sweep < SWEEPS; ++sweep) {
            EXPECT_TRUE(eventually([&] { return hasPair(*handler, 0xbac); }));
            std::this_thread::sleep_for(1100ms);  // idle for longer than the time-out
            sweeps.push_back(Clock::now());
            handler->check();
        }
        EXPECT_TRUE(eventually([&] { return hasPair(*handler, 0xbac); }));
        std::this_thread::sleep_for(300ms);
        sweeps.push_back(Clock::now());
    }
    const Pauses pauses = steady.stop();
    // Each sweep held the endpoint up or not; the fault does so after every
    // one, a busy machine after some at most.
    int stalled = 0;
    std::string longest;
    for (size_t i = 0; i + 1 < sweeps.size(); ++i) {
        const auto pause = longestPauseIn(pauses, sweeps[i], sweeps[i + 1]);
        stalled += pause >= STALL;
        longest += ' ';
        longest += std::to_string(ms(pause));
    }
    std::printf("longest pause of the steady endpoint after each sweep (ms):%s; drops: %llu\n",
                longest.c_str(), static_cast<unsigned long long>(receiverDrops() - drops));
    EXPECT_EQ(destroyed_, SWEEPS);
    EXPECT_TRUE(hasPair(*handler, 0x57ead));
    EXPECT_LE(stalled, SWEEPS / 2) << "sweeps after which the steady endpoint paused " << ms(STALL)
                                   << " ms or more; longest pauses (ms):" << longest;
}

TEST_F(Removal, PairsForwardUntilTheirOwnDestroyHookAndStayWhenTheyResume) {
    const uint64_t ids[] = {0x1d1e1, 0x1d1e2, 0x1d1e3};
    std::mutex mutex;
    std::condition_variable hookStarted, hookReleased;
    std::vector<uint64_t> destroyed;
    bool holdHooks = true;
    // The first destroy hook runs until the test lets it end: everything the
    // other endpoints get back meanwhile came while it ran.
    auto releaseHooks = [&] {
        {
            std::lock_guard guard(mutex);
            holdHooks = false;
        }
        hookReleased.notify_all();
    };
    auto handler =
        std::make_unique<GeneveHandler>([](std::string, std::string, unsigned long) {},
                                        [&](std::string, std::string, unsigned long id) {
                                            std::unique_lock guard(mutex);
                                            destroyed.push_back(id);
                                            hookStarted.notify_all();
                                            hookReleased.wait(guard, [&] { return !holdHooks; });
                                        },
                                        1, std::vector<int>{-1, -1}, std::vector<int>{-1});
    for (int i = 0; i < 3; ++i) {
        lb().send(static_cast<uint16_t>(40100 + i), datagram(ids[i], routedFlow(i + 1)));
        ASSERT_TRUE(eventually([&] { return hasPair(*handler, ids[i]); }));
        routeOut(ids[i], i + 1);
    }
    std::this_thread::sleep_for(1200ms);
    lb().drain();

    std::string text;
    std::thread sweep([&] { text = handler->check(); });
    uint64_t first;
    {
        std::unique_lock guard(mutex);
        hookStarted.wait(guard, [&] { return !destroyed.empty(); });
        first = destroyed[0];
    }
    // The other two endpoints come back while the first pair's hook runs,
    // each for a few datagrams, and each is answered before the hook ends
    // (the hook would otherwise wait for ever; a second's wait is a fault).
    for (int i = 0; i < 3; ++i) {
        if (ids[i] == first) continue;
        const uint16_t port = static_cast<uint16_t>(40100 + i);
        for (int n = 0; n < 5; ++n) {
            SCOPED_TRACE(std::to_string(ids[i]) + " datagram " + std::to_string(n));
            lb().send(port, datagram(ids[i], routedFlow(i + 1)));
            const auto back = lb().receive(1s);
            EXPECT_TRUE(back && returnPort(*back) == port);
        }
    }
    releaseHooks();
    sweep.join();

    std::lock_guard guard(mutex);
    EXPECT_EQ(destroyed, std::vector<uint64_t>{first});
    for (uint64_t id : ids) {
        EXPECT_EQ(hasPair(*handler, id), id != first) << id;
        const std::string pair =
            "The interface pair tni-" + toBase60(id) + " and tno-" + toBase60(id);
        EXPECT_NE(text.find(pair + (id == first ? " have timed out and are being deleted.\n"
                                                : " have seen traffic again and are kept.\n")),
                  std::string::npos)
            << text;
    }
}

TEST_F(Removal, AFailedPairTakesOnlyItsOwnDeviceAndHoldsUpNoOtherEndpoint) {
    auto handler = countingHandler(0, 4, 2);
    SteadyEndpoint steady(lb(), *handler, 0x57eae);
    const uint64_t id = 0x7a4e;
    // Something else holds the egress name for a while.
    runOrThrow("ip link add tno-" + toBase60(id) + " type veth peer name holder");
    std::string errors;
    Clock::time_point failing, released;
    {
        StderrCapture stderrCapture;
        Spreader sender(id, 100ms);
        failing = Clock::now();
        std::this_thread::sleep_for(3s);
        released = Clock::now();
        runOrThrow("ip link del holder");
        EXPECT_TRUE(eventually([&] { return hasPair(*handler, id); }));
        std::this_thread::sleep_for(500ms);
        errors = stderrCapture.text();
    }
    const Pauses pauses = steady.stop();
    // The 100 ms slots, while creations failed, in which the steady endpoint
    // got datagrams back. The fault holds it up for all of them; network
    // configuration elsewhere on the machine, which every creation waits
    // for, takes many of them but not all. What the fault leaves in the log
    // and the hook count (below) does not depend on the machine's speed.
    constexpr auto SLOT = 100ms;
    int slots = 0, live = 0;
    for (auto slot = failing; slot + SLOT <= released; slot += SLOT, ++slots)
        live += longestPauseIn(pauses, slot, slot + SLOT) < SLOT;
    std::printf(
        "slots with returns of the steady endpoint while creations failed: %d of %d; "
        "longest pause %lld ms\n",
        live, slots, ms(longestPauseIn(pauses, failing, Clock::now())));
    EXPECT_NE(errors.find(": QUARN : Tunnel creation failed: "), std::string::npos) << errors;
    EXPECT_EQ(errors.find("Queue failed"), std::string::npos) << errors;
    EXPECT_EQ(created_, 2);
    {
        std::shared_lock guard(handler->tunnelLock);
        for (auto* table : {&handler->tunnelIn, &handler->tunnelOut})
            EXPECT_TRUE(table->at(id)->healthCheck());
    }
    EXPECT_GE(live * 10, slots) << "slots of " << ms(SLOT) << " ms with returns";
}

}  // namespace
}  // namespace handler_test
