// The keyed hash behind the flow caches. The inner addresses and ports of the
// flows are chosen by whoever sends traffic through the load balancer, so a
// hash that they could predict would let them pile every flow of an endpoint
// into one bucket; the key is drawn from the kernel's random source when the
// process starts and never leaves it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace flowhash {

struct Key {
    uint64_t k0, k1;
};

// This process's key, set before main runs.
extern const Key processKey;

namespace detail {

constexpr uint64_t rotl(uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

struct State {
    uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
};

}  // namespace detail

// SipHash with C compression and D finalisation rounds of the message made
// of the N words (little-endian, 8 * N bytes).
template <int C, int D, size_t N>
uint64_t sipHash(const Key& key, const uint64_t (&words)[N]) {
    detail::State s{key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull,
                    key.k0 ^ 0x6c7967656e657261ull, key.k1 ^ 0x7465646279746573ull};
    auto absorb = [&s](uint64_t m) {
        s.v3 ^= m;
        for (int i = 0; i < C; ++i) s.round();
        s.v0 ^= m;
    };
    for (uint64_t m : words) absorb(m);
    absorb(uint64_t{(8 * N) & 0xFF} << 56);
    s.v2 ^= 0xFF;
    for (int i = 0; i < D; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The flow caches' variant: one round per word is enough for hash tables.
template <size_t N>
uint64_t sipHash13(const Key& key, const uint64_t (&words)[N]) {
    return sipHash<1, 3>(key, words);
}

}  // namespace flowhash
