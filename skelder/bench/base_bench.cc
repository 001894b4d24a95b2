// Per-packet cost of the GENEVE header parse and of building and hashing flow
// keys, with the heap allocations each operation makes.
#include <atomic>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>

#include "GenevePacket.h"
#include "PacketHeaderV4.h"
#include "PacketHeaderV6.h"
#include "packets.h"

namespace {

std::atomic<long> allocations{0};

using brenlo::testing::Bytes;

// Reports allocations per iteration of the timed loop.
template <typename Body>
void measure(benchmark::State& state, Body body) {
    const long before = allocations.load(std::memory_order_relaxed);
    for (auto _ : state) body();
    const long made = allocations.load(std::memory_order_relaxed) - before;
    state.counters["allocs/op"] =
        benchmark::Counter(static_cast<double>(made) / static_cast<double>(state.iterations()));
}

const Bytes& tcp4() {
    static const Bytes pkt =
        brenlo::testing::ipv4Packet("10.0.0.1", "192.0.2.10", 6, 40000, 443, Bytes(64, 0xAB));
    return pkt;
}

const Bytes& udp6() {
    static const Bytes pkt = brenlo::testing::ipv6Packet("2001:db8::1", "2001:db8:1::53", 17, 5353,
                                                         53, Bytes(64, 0xCD), 0, 0x12345);
    return pkt;
}

void BM_GenevePacketParse(benchmark::State& state) {
    const Bytes datagram =
        brenlo::testing::concat(brenlo::testing::geneveHeader(brenlo::testing::providerOptions(
                                    0x0123456789ABCDEF, 0x42, 0xC0FFEE)),
                                tcp4());
    measure(state, [&] {
        GenevePacket gp(datagram.data(), static_cast<ssize_t>(datagram.size()));
        benchmark::DoNotOptimize(gp);
    });
}
BENCHMARK(BM_GenevePacketParse);

// The UDP road's form: one packet per receiver thread, parsed anew for every
// datagram, keeps its vectors' storage.
void BM_GenevePacketReparse(benchmark::State& state) {
    const Bytes datagram =
        brenlo::testing::concat(brenlo::testing::geneveHeader(brenlo::testing::providerOptions(
                                    0x0123456789ABCDEF, 0x42, 0xC0FFEE)),
                                tcp4());
    GenevePacket gp;
    gp.parse(datagram.data(), static_cast<ssize_t>(datagram.size()));
    measure(state, [&] {
        gp.parse(datagram.data(), static_cast<ssize_t>(datagram.size()));
        benchmark::DoNotOptimize(gp);
    });
}
BENCHMARK(BM_GenevePacketReparse);

void BM_FlowKeyV4TcpParseHash(benchmark::State& state) {
    const Bytes& pkt = tcp4();
    measure(state, [&] {
        PacketHeaderV4 key(pkt.data(), pkt.size());
        benchmark::DoNotOptimize(key.hash());
    });
}
BENCHMARK(BM_FlowKeyV4TcpParseHash);

void BM_FlowKeyV6UdpParseHash(benchmark::State& state) {
    const Bytes& pkt = udp6();
    measure(state, [&] {
        PacketHeaderV6 key(pkt.data(), pkt.size());
        benchmark::DoNotOptimize(key.hash());
    });
}
BENCHMARK(BM_FlowKeyV6UdpParseHash);

}  // namespace

// Counting replacements of the global allocation functions; every other form
// of operator new ends in these two. GCC takes the malloc/free pairing inside
// them for a mismatch once they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return ::operator new(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

BENCHMARK_MAIN();
