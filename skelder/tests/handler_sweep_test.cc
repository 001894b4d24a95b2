// The sweep (idle pairs, stale flows, health) and the orderly teardown.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <map>
#include <sstream>

#include "handler_fixture.h"

namespace handler_test {
namespace {

using brenlo::testing::ipv4Packet;
using brenlo::testing::ipv6Packet;
using brenlo::testing::runOrThrow;

const Bytes FLOW_A = ipv4Packet("192.0.2.5", "198.51.100.7", 17, 5000, 53, Bytes(8, 'a'));
const Bytes FLOW_B = ipv4Packet("192.0.2.5", "198.51.100.7", 17, 5001, 53, Bytes(8, 'b'));
const Bytes FLOW_C = ipv4Packet("192.0.2.5", "198.51.100.7", 17, 5002, 53, Bytes(8, 'c'));
const Bytes FLOW_6 = ipv6Packet("2001:db8::5", "2001:db8:1::7", 17, 5000, 53, Bytes(8, '6'));

std::string pairNotice(uint64_t id) {
    return "The interface pair tni-" + toBase60(id) + " and tno-" + toBase60(id) +
           " have timed out and are being deleted.\n";
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class Sweep : public HandlerTest {
protected:
    static void SetUpTestSuite() {
        HandlerTest::SetUpTestSuite();
        // New interfaces without IPv6 send no listener reports of their own,
        // which would make an idle pair look busy.
        runOrThrow("sysctl -qw net.ipv6.conf.default.disable_ipv6=1");
    }
};

TEST_F(Sweep, WithoutPairsReportsTheReceivers) {
    auto handler = makeHandler();
    const std::string text = handler->check();
    EXPECT_TRUE(handler->healthy);
    EXPECT_EQ(text.rfind("UDP receiver threads for port number 6081:\n", 0), 0u) << text;
    EXPECT_FALSE(contains(text, "Interface ")) << text;
    EXPECT_FALSE(contains(text, "flow cache")) << text;
}

// Each case makes its own handler with the given time-out and leaves the endpoint idle for 1.2 s;
// only the time-out of 1 removes the pair, while 0 and -1 keep it, together with its device and
// without a destroy hook.
TEST_F(Sweep, IdlePairsGoOnlyWithAPositiveTimeout) {
    struct Case {
        int timeout;
        bool removed;
    };
    const uint64_t id = 0x1d1e;
    for (const Case c : {Case{0, false}, Case{-1, false}, Case{1, true}}) {
        SCOPED_TRACE(c.timeout);
        // The previous case's handler is destroyed at the end of its iteration and runs destroy
        // hooks for the pairs it kept, so the record is cleared before each case counts its own
        // calls.
        hooks_.clear();
        auto handler = makeHandler(c.timeout);
        createPair(*handler, id, FLOW_A);
        ASSERT_TRUE(eventually([&] { return flowCount(*handler, id) == 1; }));
        // 1.2 s is longer than the one-second time-out of the removing case, so its first sweep
        // finds the pair idle.
        std::this_thread::sleep_for(1200ms);
        const std::string text = handler->check();
        EXPECT_EQ(contains(text, pairNotice(id)), c.removed) << text;
        EXPECT_EQ(hasPair(*handler, id), !c.removed);
        EXPECT_EQ(linkExists("tno-" + toBase60(id)), !c.removed);
        if (!c.removed) {
            EXPECT_TRUE(hooks_.destroyed().empty());
            continue;
        }
        ASSERT_EQ(hooks_.destroyed().size(), 1u);
        const Hooks::Call call = hooks_.destroyed()[0];
        EXPECT_EQ(call.in, "tni-" + toBase60(id));
        EXPECT_EQ(call.out, "tno-" + toBase60(id));
        EXPECT_EQ(call.paxuId, id);
        // ingressExisted is taken while the hook runs, so true here means the hook ran while the
        // ingress device was still in place.
        EXPECT_TRUE(call.ingressExisted) << "the destroy hook runs before the pair goes";
        EXPECT_EQ(tunnelLinks(), "");

        // The sweep took the endpoint's flows with its pair.
        EXPECT_EQ(flowCount(*handler, id), 0u);
        // The endpoint comes back: a new pair, a new create hook, its flows
        // learnt afresh.
        createPair(*handler, id, FLOW_A);
        ASSERT_TRUE(eventually([&] {
            auto flow = findFlow(*handler, id, keyOf<PacketHeaderV4>(FLOW_A));
            return flow && flow->seenCount == 1;
        }));
        // Two create hooks: one for the first pair and one for the pair made again when the
        // endpoint came back.
        EXPECT_EQ(hooks_.created().size(), 2u);
    }
}

// Time-out of 2 s: FLOW_A is routed out of the egress device and read back by the load balancer at
// about 1.5 s. The sweep at about 2.5 s is 1 s after that traffic and keeps the pair; the sweep at
// about 4.6 s is 3.1 s after it and removes the pair.
TEST_F(Sweep, TrafficOutOfEitherInterfaceKeepsThePair) {
    const uint64_t id = 0xacce;
    auto handler = makeHandler(2);
    createPair(*handler, id, FLOW_A);
    runOrThrow("ip route add 198.51.100.0/24 dev tno-" + toBase60(id));
    std::this_thread::sleep_for(1500ms);
    lb().drain();
    // Forwarded out of the egress interface and read there: the pair is busy.
    lb().send(40000, datagram(id, FLOW_A));
    ASSERT_TRUE(lb().receive(5s));
    std::this_thread::sleep_for(1000ms);
    EXPECT_FALSE(contains(handler->check(), pairNotice(id)));
    EXPECT_TRUE(hasPair(*handler, id));
    std::this_thread::sleep_for(2100ms);
    EXPECT_TRUE(contains(handler->check(), pairNotice(id)));
    EXPECT_FALSE(hasPair(*handler, id));
}

// About 15 datagrams go into the pair over 1.5 s. The test waits until at least 10 have been
// counted in pktsOut, then shows that the sweep removes the pair regardless.
TEST_F(Sweep, WritesIntoThePairDoNotKeepItAlive) {
    // The load balancer keeps sending, but the stack routes nothing back out
    // through the pair: the pair goes after the time-out all the same.
    const uint64_t id = 0x3417e;
    auto handler = makeHandler(1);
    createPair(*handler, id, FLOW_A);
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until) {
        lb().send(40000, datagram(id, FLOW_A));
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(eventually([&] {
        std::shared_lock guard(handler->tunnelLock);
        return handler->tunnelIn.at(id)->pktsOut >= 10;
    }));
    EXPECT_TRUE(contains(handler->check(), pairNotice(id)));
    EXPECT_FALSE(hasPair(*handler, id));
}

// The interface index and the received-packets counter of a device.
std::pair<int, uint64_t> linkIndexAndRx(const std::string& name) {
    // The one-line output starts with the interface index ("12: tni-..."), which std::stoi reads
    // from the leading digits. After "RX:" a backslash separates the column names from the values,
    // which begin with bytes and then packets. If either marker is missing, the result is {-1, 0}.
    const std::string line = runOrThrow("ip -s -o link show dev " + name);
    const size_t rx = line.find("RX:");
    const size_t counters = line.find("\\", rx);
    if (rx == std::string::npos || counters == std::string::npos) return {-1, 0};
    std::istringstream values(line.substr(counters + 1));
    uint64_t bytes = 0, packets = 0;
    values >> bytes >> packets;
    return {std::stoi(line), packets};
}

// The first pair's destroy hook sleeps for 1 s. During the second hook, the first endpoint sends
// again and gets a new pair. The new device has a different index and an RX count of 1, which
// shows the first pair's devices were gone before the second hook started.
TEST_F(Sweep, EachRemovedPairsDevicesGoBeforeTheNextHook) {
    const uint64_t ids[] = {0x5e1, 0x5e2};
    // check() is called on the main thread and runs the hooks there, so this vector needs no lock.
    std::vector<uint64_t> hooked;  // destroy hooks, main thread only
    GeneveHandler* handler = nullptr;
    auto destroy = [&](std::string, std::string, unsigned long id) {
        hooked.push_back(id);
        if (hooked.size() == 2) {
            // The endpoint removed just before sends again during this hook.
            lb().send(40000, datagram(hooked[0], FLOW_A));
            EXPECT_TRUE(eventually([&] { return hasPair(*handler, hooked[0]); }));
        }
        std::this_thread::sleep_for(1s);
    };
    auto owned = std::make_unique<GeneveHandler>(hooks_.create(), destroy, 1, std::vector<int>{-1},
                                                 std::vector<int>{-1, -1});
    handler = owned.get();
    std::map<uint64_t, std::pair<int, uint64_t>> before;
    for (uint64_t id : ids) {
        createPair(*handler, id, FLOW_A);
        for (int i = 0; i < 2; ++i) lb().send(40000, datagram(id, FLOW_A));
        // The datagram from createPair plus the two sent here make 3 received packets on the
        // ingress device.
        ASSERT_TRUE(eventually([&] { return linkIndexAndRx("tni-" + toBase60(id)).second == 3; }));
        before[id] = linkIndexAndRx("tni-" + toBase60(id));
    }
    std::this_thread::sleep_for(1100ms);
    const std::string text = handler->check();
    ASSERT_EQ(hooked.size(), 2u) << text;

    const std::string back = toBase60(hooked[0]);
    EXPECT_EQ(tunnelLinks(), "tni-" + back + " tno-" + back + " ")
        << "only the pair made again during the second hook";
    const auto now = linkIndexAndRx("tni-" + back);
    EXPECT_NE(now.first, before[hooked[0]].first) << "the old device was joined";
    // A count of 1 is the single datagram sent during the second hook; 3 would mean the old device
    // was still being counted.
    EXPECT_EQ(now.second, 1u) << "counters of the old device";
}

// The create hook takes 2.5 s. In the sweep case, the pair has been idle for more than the 1 s
// time-out, yet it must be kept while its create hook runs. In both cases, the destroy hook may
// only run after the create hook has returned.
TEST_F(Sweep, NoDestroyHookStartsBeforeTheCreateHookReturned) {
    const uint64_t id = 0xc4ea7e;
    for (const bool bySweep : {true, false}) {
        SCOPED_TRACE(bySweep ? "idle removal" : "shutdown");
        std::mutex mutex;
        std::vector<std::string> events;
        auto note = [&](const char* event) {
            std::lock_guard guard(mutex);
            events.push_back(event);
        };
        auto handler = std::make_unique<GeneveHandler>(
            [&](std::string, std::string, unsigned long) {
                note("create begins");
                std::this_thread::sleep_for(2500ms);
                note("create returns");
            },
            [&](std::string, std::string, unsigned long) { note("destroy"); }, 1,
            std::vector<int>{-1}, std::vector<int>{-1});
        lb().send(40000, datagram(id, FLOW_A));
        ASSERT_TRUE(eventually([&] {
            std::lock_guard guard(mutex);
            return !events.empty();
        }));
        if (bySweep) {
            // Idle for longer than the time-out, counted from its creation.
            std::this_thread::sleep_for(1200ms);
            const std::string text = handler->check();
            EXPECT_FALSE(contains(text, pairNotice(id))) << text;
            EXPECT_TRUE(hasPair(*handler, id));
        }
        handler.reset();
        EXPECT_EQ(events, (std::vector<std::string>{"create begins", "create returns", "destroy"}));
    }
}

// The hook calls of a handler in the order in which they happened.
class HookEvents {
public:
    // SHUTDOWN marks the moment the test began the teardown; it belongs to no pair and carries
    // paxuId 0.
    enum Kind { CREATE_BEGINS, CREATE_RETURNS, DESTROY, SHUTDOWN };
    struct Event {
        Kind kind;
        uint64_t paxuId;
    };

    void note(Kind kind, uint64_t paxuId = 0) {
        {
            std::lock_guard guard(mutex_);
            events_.push_back({kind, paxuId});
        }
        // The notification is sent after the lock is released; it wakes waitIfHeld, which checks
        // its condition again.
        changed_.notify_all();
    }
    size_t count(Kind kind) {
        std::lock_guard guard(mutex_);
        return static_cast<size_t>(std::count_if(events_.begin(), events_.end(),
                                                 [&](const Event& e) { return e.kind == kind; }));
    }
    std::vector<Event> all() {
        std::lock_guard guard(mutex_);
        return events_;
    }
    // Blocks the create hook of `paxuId` until `release`.
    void hold(uint64_t paxuId) { held_ = paxuId; }
    void waitIfHeld(uint64_t paxuId) {
        std::unique_lock guard(mutex_);
        // Returns as soon as held_ names another pair. release sets held_ back to UINT64_MAX,
        // which frees the held pair.
        changed_.wait(guard, [&] { return held_ != paxuId; });
    }
    void release() {
        {
            std::lock_guard guard(mutex_);
            held_ = UINT64_MAX;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    // UINT64_MAX means no pair is held.
    uint64_t held_ = UINT64_MAX;
};

// Every pair whose create hook began gets exactly one destroy hook, after its
// create hook returned.
void expectOneDestroyAfterEachCreate(const std::vector<HookEvents::Event>& events) {
    // Events are grouped by pair, leaving out the shutdown marker, so that each pair's own order
    // can be compared with begins, returns, destroy.
    std::map<uint64_t, std::vector<HookEvents::Kind>> byPair;
    for (const auto& e : events)
        if (e.kind != HookEvents::SHUTDOWN) byPair[e.paxuId].push_back(e.kind);
    for (const auto& [id, kinds] : byPair)
        EXPECT_EQ(kinds,
                  (std::vector<HookEvents::Kind>{HookEvents::CREATE_BEGINS,
                                                 HookEvents::CREATE_RETURNS, HookEvents::DESTROY}))
            << std::hex << id;
}

// Time-out 0 turns idle removal off, so only the teardown destroys pairs. Eight receivers take a
// new endpoint every 100 ms while each create hook takes 3 s. After the SHUTDOWN marker, at most
// one create hook may begin.
TEST_F(Sweep, NoPairIsMadeOnceTheShutdownBeganAndEveryPairGetsItsDestroyHook) {
    HookEvents events;
    auto handler = std::make_unique<GeneveHandler>(
        [&](std::string, std::string, unsigned long id) {
            events.note(HookEvents::CREATE_BEGINS, id);
            std::this_thread::sleep_for(3s);
            events.note(HookEvents::CREATE_RETURNS, id);
        },
        [&](std::string, std::string, unsigned long id) { events.note(HookEvents::DESTROY, id); },
        0, std::vector<int>(8, -1), std::vector<int>{-1});
    // New endpoints, ten a second, before and during the shutdown.
    std::atomic<bool> stop{false};
    std::thread newcomers([&] {
        for (uint16_t i = 0; !stop; ++i) {
            lb().send(static_cast<uint16_t>(47000 + i), datagram(0xa000 + i, FLOW_A));
            std::this_thread::sleep_for(100ms);
        }
    });
    std::this_thread::sleep_for(2s);
    events.note(HookEvents::SHUTDOWN);
    handler.reset();
    // A pair made just before the shutdown may begin its hook a moment later.
    std::this_thread::sleep_for(300ms);
    stop = true;
    newcomers.join();

    const auto all = events.all();
    EXPECT_GE(events.count(HookEvents::CREATE_BEGINS), 2u);
    // All events from the shutdown marker onwards.
    const auto began = std::find_if(all.begin(), all.end(), [](const HookEvents::Event& e) {
        return e.kind == HookEvents::SHUTDOWN;
    });
    EXPECT_LE(std::count_if(began, all.end(),
                            [](const auto& e) { return e.kind == HookEvents::CREATE_BEGINS; }),
              1)
        << "pairs made after the shutdown began";
    expectOneDestroyAfterEachCreate(all);
}

// Nineteen pairs finish creation, then the twentieth hangs in its create hook. The teardown must
// run all 19 other destroy hooks without waiting. After another 200 ms it must still not have
// destroyed the hanging pair. Releasing the hold lets the teardown finish.
TEST_F(Sweep, AHangingCreateHookHoldsBackNoOtherDestroyHookAtShutdown) {
    HookEvents events;
    const uint64_t hanging = 0xa1177;
    events.hold(hanging);
    auto handler = std::make_unique<GeneveHandler>(
        [&](std::string, std::string, unsigned long id) {
            events.note(HookEvents::CREATE_BEGINS, id);
            events.waitIfHeld(id);
            events.note(HookEvents::CREATE_RETURNS, id);
        },
        [&](std::string, std::string, unsigned long id) { events.note(HookEvents::DESTROY, id); },
        0, std::vector<int>(2, -1), std::vector<int>{-1});
    for (uint16_t i = 0; i < 19; ++i)
        lb().send(static_cast<uint16_t>(47100 + i), datagram(0xb000 + i, FLOW_A));
    ASSERT_TRUE(eventually([&] { return events.count(HookEvents::CREATE_RETURNS) == 19; }));
    lb().send(47200, datagram(hanging, FLOW_A));
    ASSERT_TRUE(eventually([&] { return events.count(HookEvents::CREATE_BEGINS) == 20; }));

    std::thread shutdown([&] { handler.reset(); });
    EXPECT_TRUE(eventually([&] { return events.count(HookEvents::DESTROY) == 19; }));
    std::this_thread::sleep_for(200ms);
    // Still 19 after 200 ms: the hanging pair's destroy hook has not started before its create
    // hook returned.
    EXPECT_EQ(events.count(HookEvents::DESTROY), 19u) << "the hanging pair's hook ran";
    events.release();
    shutdown.join();
    expectOneDestroyAfterEachCreate(events.all());
}

// Sets the last-seen second of a flow record as a stale datagram would have.
template <class Key>
void age(GeneveHandler& handler, uint64_t id, const Bytes& packet, time_t lastSeen) {
    // The table lock is held shared only while looking up the endpoint's cache and its lock. The
    // record is then written under that cache's own lock, taken exclusively. at() throws if the
    // endpoint has no cache.
    std::shared_mutex* lock;
    std::unordered_map<Key, FlowRecord>* cache;
    {
        std::shared_lock guard(handler.tunnelLock);
        if constexpr (std::is_same_v<Key, PacketHeaderV4>) {
            lock = handler.flowCacheV4Locks.at(id).get();
            cache = &handler.flowCacheV4.at(id);
        } else {
            lock = handler.flowCacheV6Locks.at(id).get();
            cache = &handler.flowCacheV6.at(id);
        }
    }
    std::unique_lock guard(*lock);
    cache->at(keyOf<Key>(packet)).lastSeen = lastSeen;
}

// A flow whose last sighting is 351 s old is purged, while one exactly 350 s old is kept. The IPv4
// cache therefore goes from 3 records to 2, and the IPv6 cache from 1 to 0.
TEST_F(Sweep, FlowsOlderThan350SecondsArePurged) {
    const uint64_t id = 0x01d;
    auto handler = makeHandler();
    createPair(*handler, id, FLOW_A);
    for (const Bytes& flow : {FLOW_B, FLOW_C, FLOW_6}) lb().send(40000, datagram(id, flow));
    ASSERT_TRUE(eventually([&] { return flowCount(*handler, id) == 4; }));

    // Start at a fresh second so that the sweep reads the same second.
    const time_t start = ::time(nullptr);
    while (::time(nullptr) == start) std::this_thread::sleep_for(5ms);
    // The loop above waited for the wall-clock second to change, so the ages set here and the
    // sweep's own clock reading fall in the same second unless the sweep takes a second.
    const time_t now = ::time(nullptr);
    age<PacketHeaderV4>(*handler, id, FLOW_A, now - 351);
    age<PacketHeaderV4>(*handler, id, FLOW_B, now - 350);
    age<PacketHeaderV6>(*handler, id, FLOW_6, now - 4000);
    const std::string text = handler->check();
    ASSERT_EQ(::time(nullptr), now) << "the sweep took a second; the ages are off";

    EXPECT_TRUE(contains(text, "IPv4 flow cache now contains 2 records - 1 were just purged.\n"))
        << text;
    EXPECT_TRUE(contains(text, "IPv6 flow cache now contains 0 records - 1 were just purged.\n"))
        << text;
    EXPECT_FALSE(findFlow(*handler, id, keyOf<PacketHeaderV4>(FLOW_A)));
    EXPECT_TRUE(findFlow(*handler, id, keyOf<PacketHeaderV4>(FLOW_B)));
    EXPECT_TRUE(findFlow(*handler, id, keyOf<PacketHeaderV4>(FLOW_C)));
    // The per-cache size statistics appear only when debug output is on.
    EXPECT_FALSE(contains(text, "is size")) << "statistics only with debug output";
}

// Each case stops a single thread: an egress reader, an ingress reader or a UDP receiver. The next
// checks must then report the handler as not healthy.
TEST_F(Sweep, HealthFollowsEveryThread) {
    struct Case {
        const char* what;
        std::function<void(GeneveHandler&, uint64_t)> stop;
    };
    const std::vector<Case> cases = {
        {"an egress reader",
         [](GeneveHandler& h, uint64_t id) { h.tunnelOut.at(id)->threads[1].shutdown(); }},
        {"an ingress reader",
         [](GeneveHandler& h, uint64_t id) { h.tunnelIn.at(id)->threads[0].shutdown(); }},
        {"a UDP receiver", [](GeneveHandler& h, uint64_t) { h.udpRcvr.threads[1].shutdown(); }},
    };
    const uint64_t id = 0x4ea1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto handler = makeHandler(0, 2, 2);
        createPair(*handler, id, FLOW_A);
        handler->check();
        EXPECT_TRUE(handler->healthy);
        {
            // The pair tables are read with at() under the shared table lock.
            std::shared_lock guard(handler->tunnelLock);
            c.stop(*handler, id);
        }
        ASSERT_TRUE(eventually([&] {
            const std::string text = handler->check();
            return !handler->healthy && contains(text, "NOT healthy");
        }));
    }
}

// Tearing down three pairs must call three destroy hooks, each while its ingress device still
// exists. Afterwards no tunnel link is left and the thread count is back to what it was before.
TEST_F(Sweep, DestructionLeavesNoPairAndNoThread) {
    const size_t baseline = threadCount();
    auto handler = makeHandler(0, 2, 2);
    for (uint64_t id : {0x1, 0x2, 0x3}) createPair(*handler, id, FLOW_A);
    EXPECT_GT(threadCount(), baseline);
    handler.reset();

    const auto destroyed = hooks_.destroyed();
    ASSERT_EQ(destroyed.size(), 3u);
    for (const Hooks::Call& call : destroyed) {
        EXPECT_EQ(call.in, "tni-" + toBase60(call.paxuId));
        EXPECT_EQ(call.out, "tno-" + toBase60(call.paxuId));
        EXPECT_TRUE(call.ingressExisted);
    }
    EXPECT_EQ(tunnelLinks(), "");
    EXPECT_EQ(threadCount(), baseline);
}

#if defined(__SANITIZE_ADDRESS__)
// Defined when building with GCC's address-sanitizer macro, or with Clang's feature test reporting
// address_sanitizer.
#define ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ADDRESS_SANITIZER 1
#endif
#endif

TEST_F(Sweep, FailedStartTakesDownTheReceiversThatRan) {
#ifdef ADDRESS_SANITIZER
    // The undefined-behaviour checks of that build need descriptors of their
    // own (a pipe per type check), which this test takes away.
    GTEST_SKIP() << "runs in the plain and thread-sanitizer builds";
#endif
    const size_t baseline = threadCount();
    // Leave exactly two descriptors: the raw socket and the first receiver's
    // socket; the second receiver's socket then cannot be made.
    std::vector<int> fillers;
    // dup returns the lowest free descriptor, so filling from 0 leaves no gaps below the last
    // descriptor taken. The loop ends when dup fails or a descriptor above 200 is reached.
    int fd;
    while ((fd = ::dup(0)) >= 0) {
        fillers.push_back(fd);
        if (fd > 200) break;
    }
    const int top = fillers.back();
    // Closes the two highest fillers. For example, with top = 201, descriptors 200 and 201 become
    // free and the limit of 202 allows nothing above them.
    for (int f : fillers)
        if (f > top - 2) ::close(f);
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(top + 1);
    ::setrlimit(RLIMIT_NOFILE, &tight);
    bool started = false;
    std::string message;
    try {
        // Three UDP receivers are requested. The raw socket and the first receiver's socket take
        // the two free descriptors, the second receiver's socket fails, and the handler throws.
        makeHandler(0, 3, 1);
        started = true;
    } catch (const std::system_error& e) {
        // The sanitizers' own checks need descriptors: restore the limit first.
        ::setrlimit(RLIMIT_NOFILE, &saved);
        message = e.what();
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_FALSE(started);
    EXPECT_TRUE(contains(message, "Socket creation failed")) << message;
    // The remaining fillers are closed only after the limit has been restored.
    for (int f : fillers)
        if (f <= top - 2) ::close(f);
    // Returning to the baseline thread count shows that the first receiver's thread was stopped
    // when the start failed.
    EXPECT_EQ(threadCount(), baseline);
}

}  // namespace
}  // namespace handler_test
