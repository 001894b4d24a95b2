// Costs of the packet handler: per datagram on the road from the load
// balancer (heap allocations and time for parse, flow refresh and write into
// the ingress interface), and the flow cache with a million flows (memory
// per flow, time of one sweep). Needs root; makes its own network namespace.
#include <arpa/inet.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>

#include "GeneveHandler.h"
#include "netns.h"
#include "packets.h"
#include "utils.h"

namespace {

// Counts every call of the replaced global operator new, from any thread; relaxed order is enough
// because only the difference around a loop is read, after the loop has finished.
std::atomic<uint64_t> allocations{0};
std::atomic<uint64_t> allocatedBytes{0};

}  // namespace

// Counts each allocation and its requested size before taking memory from malloc. A zero-byte
// request asks malloc for one byte, so that a distinct non-null pointer still comes back; if
// malloc fails, std::bad_alloc is thrown.
void* operator new(size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    allocatedBytes.fetch_add(size, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Both the unsized and the sized delete are replaced, so every block from the counting new goes
// back to free.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

namespace {

using brenlo::testing::Bytes;
using Clock = std::chrono::steady_clock;

// substr(6) leaves the number with its leading spaces and the trailing " kB"; stol skips the
// spaces and stops at the unit. If no VmRSS line is found, the result is 0.
long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// Average time per iteration, for example 40 ms over 200000 iterations gives 200 ns.
double nsPer(Clock::duration d, uint64_t n) {
    return std::chrono::duration<double, std::nano>(d).count() / static_cast<double>(n);
}

void udpRoad(GeneveHandler& handler, uint64_t paxuId) {
    const Bytes inner =
        brenlo::testing::ipv4Packet("192.0.2.5", "198.51.100.7", 17, 5000, 53, Bytes(64, 'a'));
    Bytes dgram = brenlo::testing::concat(
        brenlo::testing::geneveHeader(brenlo::testing::providerOptions(paxuId, 7, 9), 0x1234),
        inner);
    in_addr src{}, dst{};
    ::inet_pton(AF_INET, "10.201.0.2", &src);
    ::inet_pton(AF_INET, "10.201.0.1", &dst);
    auto once = [&] {
        handler.udpReceiverCallback(dgram.data(), static_cast<ssize_t>(dgram.size()), &src, 40000,
                                    &dst, GENEVE_PORT);
    };
    // Warm up: the pair, the flow entry and this thread's queue exist afterwards.
    for (int i = 0; i < 1000; ++i) once();

    constexpr uint64_t N = 200000;
    const uint64_t allocsBefore = allocations;
    const auto start = Clock::now();
    for (uint64_t i = 0; i < N; ++i) once();
    const auto elapsed = Clock::now() - start;
    // The count covers allocations made by any thread during the loop, not only this one.
    const uint64_t allocs = allocations - allocsBefore;

    const uint64_t parseBefore = allocations;
    auto parseStart = Clock::now();
    for (uint64_t i = 0; i < N; ++i) {
        GenevePacket gp(dgram.data(), static_cast<ssize_t>(dgram.size()));
        // The empty asm takes the object's address, so the compiler cannot drop the otherwise
        // unused parse.
        asm volatile("" : : "r"(&gp) : "memory");
    }
    const auto parseElapsed = Clock::now() - parseStart;
    const uint64_t parseAllocs = allocations - parseBefore;

    TunInterface* ingress;
    {
        std::shared_lock guard(handler.tunnelLock);
        // at() throws std::out_of_range if the warm-up made no ingress interface for paxuId.
        ingress = handler.tunnelIn.at(paxuId).get();
    }
    const auto writeStart = Clock::now();
    for (uint64_t i = 0; i < N; ++i) ingress->writePacket(inner.data(), inner.size());
    const auto writeElapsed = Clock::now() - writeStart;

    std::printf("UDP road, refresh of a known flow + write into tni (%zu-byte datagram):\n",
                dgram.size());
    std::printf("  %.0f ns per datagram, %.2f heap allocations per datagram\n", nsPer(elapsed, N),
                static_cast<double>(allocs) / N);
    std::printf("  GENEVE header parse alone: %.0f ns, %.2f allocations\n", nsPer(parseElapsed, N),
                static_cast<double>(parseAllocs) / N);
    std::printf("  write into tni alone: %.0f ns\n", nsPer(writeElapsed, N));
    // The remainder is derived from three separately timed loops, not timed on its own.
    std::printf("  the rest (pair lookup, flow key, cache refresh): %.0f ns\n",
                nsPer(elapsed - parseElapsed - writeElapsed, N));
}

// Fills the flow cache of paxuId with FLOWS distinct IPv4 keys that all share one record built
// from the same parsed header. It then reports growth per flow, both in bytes passed to operator
// new and in resident memory, and times two sweeps.
void flowCache(GeneveHandler& handler, uint64_t paxuId) {
    constexpr uint32_t FLOWS = 1000000;
    Bytes header =
        brenlo::testing::geneveHeader(brenlo::testing::providerOptions(paxuId, 7, 9), 0x1234);
    GenevePacket gp(header.data(), static_cast<ssize_t>(header.size()));
    in_addr lb{};
    ::inet_pton(AF_INET, "10.201.0.2", &lb);

    std::shared_mutex* lock;
    FlowCacheV4* cache;
    {
        std::shared_lock guard(handler.tunnelLock);
        lock = handler.flowCacheV4Locks.at(paxuId).get();
        // Both lookups use at(), so udpRoad must already have made the pair and its cache for
        // paxuId.
        cache = &handler.flowCacheV4.at(paxuId);
    }
    Bytes packet = brenlo::testing::ipv4Packet("10.0.0.1", "10.0.0.2", 17, 1, 53);
    const long rssBefore = residentKiB();
    const uint64_t bytesBefore = allocatedBytes;
    {
        std::unique_lock guard(*lock);
        // Clearing first removes the warm-up flow, so the measured growth comes only from the
        // entries added here.
        cache->clear();
        for (uint32_t i = 0; i < FLOWS; ++i) {
            // Distinct flows: the source port and the source address vary.
            const uint16_t port = htons(static_cast<uint16_t>(i));
            const uint32_t source = htonl(0x0a000000u + (i >> 16));
            std::memcpy(packet.data() + 20, &port, 2);
            std::memcpy(packet.data() + 12, &source, 4);
            cache->emplace(PacketHeaderV4(packet.data(), packet.size()),
                           FlowRecord(gp, &lb, 40000, &lb, GENEVE_PORT));
        }
    }
    const double requested = static_cast<double>(allocatedBytes - bytesBefore) / FLOWS;
    const double resident = (residentKiB() - rssBefore) * 1024.0 / FLOWS;
    std::printf("Flow cache with %u IPv4 flows (%zu-byte GENEVE header each):\n", FLOWS,
                header.size());
    std::printf("  %.0f bytes requested per flow (record %zu, key %zu), %.0f bytes resident\n",
                requested, sizeof(FlowRecord), sizeof(PacketHeaderV4), resident);

    auto start = Clock::now();
    handler.check();
    std::printf("  sweep, nothing stale: %.1f ms\n",
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    {
        std::unique_lock guard(*lock);
        // Moves every lastSeen back by 1000 while holding the write lock, so the next check finds
        // every flow stale.
        for (auto& [key, record] : *cache) record.lastSeen -= 1000;
    }
    start = Clock::now();
    handler.check();
    std::printf("  sweep, every flow stale (all purged): %.1f ms\n",
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
}

}  // namespace

int main() {
    // A new network namespace needs root; the interfaces the handler creates stay inside it and
    // disappear when the process exits.
    if (::unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare (run as root)");
        return 1;
    }
    brenlo::testing::linkUp("lo");
    const uint64_t paxuId = 0xbe9c;
    // No receiver threads: the road is driven directly from this thread.
    GeneveHandler handler([](std::string, std::string, unsigned long) {},
                          [](std::string, std::string, unsigned long) {}, 0, {}, {-1});
    udpRoad(handler, paxuId);
    // flowCache must run after udpRoad, which creates the pair, its lock and its flow cache.
    flowCache(handler, paxuId);
    return 0;
}
