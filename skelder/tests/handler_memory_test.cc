// What the handler keeps of endpoints that have gone: the flow caches of an
// endpoint whose pair the sweep removed go with it, and datagrams of an
// endpoint whose pair is being removed find its caches or none, never caches
// on their way out.
#include <malloc.h>

#include <atomic>

#include "handler_fixture.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator, which replaces the C library's.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace handler_test {
namespace {

using brenlo::testing::ipv4Packet;
using brenlo::testing::runOrThrow;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A creation takes several times as long under a sanitizer; 500 endpoints
// still keep some 3 MB where their caches stay.
constexpr int ENDPOINTS = 500;
size_t heapInUse() {
    return __sanitizer_get_current_allocated_bytes();
}
#else
constexpr int ENDPOINTS = 2000;
size_t heapInUse() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}
#endif
constexpr int FLOWS = 20;
constexpr uint64_t FIRST_ID = 0x70000;

Bytes flow(int i) {
    return ipv4Packet("192.0.2.5", "198.51.100.7", 17, static_cast<uint16_t>(5000 + i), 53,
                      Bytes(8, 'm'));
}

class Memory : public HandlerTest {
protected:
    static void SetUpTestSuite() {
        HandlerTest::SetUpTestSuite();
        // New interfaces without IPv6 send no listener reports of their own,
        // which would make an idle pair look busy.
        runOrThrow("sysctl -qw net.ipv6.conf.default.disable_ipv6=1");
    }

    static std::unique_ptr<GeneveHandler> quietHandler(int udpThreads) {
        auto none = [](std::string, std::string, unsigned long) {};
        return std::make_unique<GeneveHandler>(none, none, 1, std::vector<int>(udpThreads, -1),
                                               std::vector<int>(1, -1));
    }

    // Hands a datagram to the handler on this thread, as a receiver would.
    static void deliver(GeneveHandler& handler, uint64_t id, const Bytes& inner) {
        Bytes d = datagram(id, inner);
        in_addr from = lb().lbAddress(), to = lb().hostAddress();
        handler.udpReceiverCallback(d.data(), static_cast<ssize_t>(d.size()), &from, 40000, &to,
                                    GENEVE_PORT);
    }

    // Sweeps until no pair is left (each sweep removes those idle for a
    // second).
    static void sweepUntilNoPair(GeneveHandler& handler) {
        ASSERT_TRUE(eventually(
            [&] {
                handler.check();
                std::shared_lock guard(handler.tunnelLock);
                return handler.tunnelIn.empty();
            },
            120s));
    }

    static size_t endpointsWithCaches(GeneveHandler& handler) {
        std::shared_lock guard(handler.tunnelLock);
        return handler.flowCacheV4.size() + handler.flowCacheV6.size() +
               handler.flowCacheV4Locks.size() + handler.flowCacheV6Locks.size();
    }
};

TEST_F(Memory, TheFlowsOfRemovedEndpointsGoWithThemAndAReturningEndpointForwardsAgain) {
    auto handler = quietHandler(1);
    // What the first pair and sweep leave for good (the tables' buckets,
    // the thread's parser) is not counted.
    deliver(*handler, FIRST_ID - 1, flow(0));
    std::this_thread::sleep_for(1100ms);
    ASSERT_NO_FATAL_FAILURE(sweepUntilNoPair(*handler));
    const size_t start = heapInUse();

    for (int e = 0; e < ENDPOINTS; ++e)
        for (int f = 0; f < FLOWS; ++f) deliver(*handler, FIRST_ID + e, flow(f));
    ASSERT_EQ(flowCount(*handler, FIRST_ID + ENDPOINTS - 1), static_cast<size_t>(FLOWS));
    const size_t full = heapInUse();
    std::this_thread::sleep_for(1100ms);
    ASSERT_NO_FATAL_FAILURE(sweepUntilNoPair(*handler));
    const size_t after = heapInUse();
    const long long kept = static_cast<long long>(after) - static_cast<long long>(start);
    std::printf(
        "%d endpoints x %d flows: heap %zu bytes at the start, %zu with the pairs, %zu "
        "after the sweep (%+lld bytes, %.0f per endpoint)\n",
        ENDPOINTS, FLOWS, start, full, after, kept, static_cast<double>(kept) / ENDPOINTS);
    EXPECT_LT(kept, 1 << 20);
    EXPECT_EQ(endpointsWithCaches(*handler), 0u);

    // An endpoint that comes back gets a pair that forwards both ways.
    const uint64_t back = FIRST_ID + 7;
    lb().send(40000, datagram(back, flow(3)));
    ASSERT_TRUE(eventually([&] { return hasPair(*handler, back); }));
    runOrThrow("ip route add 198.51.100.7/32 dev tno-" + toBase60(back));
    lb().drain();
    EXPECT_TRUE(eventually([&] {
        lb().send(40000, datagram(back, flow(3)));
        return lb().receive(100ms).has_value();
    }));
    const auto record = findFlow(*handler, back, keyOf<PacketHeaderV4>(flow(3)));
    ASSERT_TRUE(record);
    EXPECT_EQ(flowCount(*handler, back), 1u) << "the flows it had before it went are gone";
}

TEST_F(Memory, DatagramsOfEndpointsWhosePairsGoFindTheirCachesOrNone) {
    // Four receivers take datagrams of endpoints that the sweep keeps
    // removing (writes into a pair do not keep it) and that come straight
    // back; under the sanitizers every use of caches on their way out shows.
    auto handler = quietHandler(4);
    constexpr int IDS = 8;
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        std::vector<uint16_t> ports;
        for (uint16_t port = 42000; port < 42016; ++port) ports.push_back(port);
        for (int round = 0; !stop; ++round) {
            lb().sendFromPorts(ports, datagram(FIRST_ID + round % IDS, flow(round % FLOWS)));
            std::this_thread::sleep_for(1ms);
        }
    });
    size_t removed = 0;
    const auto until = std::chrono::steady_clock::now() + 8s;
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1100ms);
        const std::string text = handler->check();
        for (size_t at = 0; (at = text.find("have timed out", at)) != std::string::npos; ++at)
            ++removed;
    }
    stop = true;
    sender.join();
    std::printf("%zu pairs removed under traffic\n", removed);
    EXPECT_GT(removed, static_cast<size_t>(IDS));
    // Once the endpoints are quiet, nothing of them is left.
    std::this_thread::sleep_for(1100ms);
    ASSERT_NO_FATAL_FAILURE(sweepUntilNoPair(*handler));
    EXPECT_EQ(endpointsWithCaches(*handler), 0u);
}

}  // namespace
}  // namespace handler_test
