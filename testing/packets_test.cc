/*
 * Checks the packet builders in three ways. An IPv4 header is compared with a published checksum.
 * Each TCP, UDP and ICMP checksum must sum to zero over the bytes it covers. A GENEVE header with
 * the provider options must have the expected byte layout.
 */
#include "packets.h"

#include <gtest/gtest.h>

namespace brenlo::testing {
namespace {

// Folding the whole covered area, checksum included, must give zero.
uint16_t verify(const Bytes& pseudo, const uint8_t* data, size_t len) {
    // The pseudo-header is summed in 16-bit words; every pseudo-header built here has an even
    // length.
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < pseudo.size(); i += 2) sum += (pseudo[i] << 8) | pseudo[i + 1];
    return internetChecksum(data, len, sum);
}

TEST(Packets, Ipv4HeaderChecksumMatchesKnownValue) {
    // 192.168.0.1 -> 192.168.0.199, UDP, total length 0x73, DF, TTL 64: a
    // widely published header whose checksum is 0xb861.
    const Bytes pkt = ipv4Packet("192.168.0.1", "192.168.0.199", 17, 1, 2, Bytes(87, 0));
    ASSERT_EQ(pkt.size(), 0x73u);
    EXPECT_EQ(pkt[10], 0xb8);
    EXPECT_EQ(pkt[11], 0x61);
}

TEST(Packets, TransportChecksumsVerify) {
    const Bytes payload = {1, 2, 3, 4, 5};
    const Bytes pseudo4 = {10, 0, 0, 1, 10, 0, 0, 2};
    for (uint8_t proto : {6, 17}) {
        const Bytes pkt = ipv4Packet("10.0.0.1", "10.0.0.2", proto, 1234, 80, payload);
        Bytes pseudo = pseudo4;
        const size_t segLen = pkt.size() - 20;
        // IPv4 pseudo-header: the two addresses, a zero byte, the protocol and the 16-bit segment
        // length.
        pseudo.insert(pseudo.end(), {0, proto, uint8_t(segLen >> 8), uint8_t(segLen)});
        EXPECT_EQ(verify(pseudo, pkt.data() + 20, segLen), 0) << int(proto);
    }
    const Bytes icmp = ipv4Packet("10.0.0.1", "10.0.0.2", 1);
    // ICMPv4 has no pseudo-header, so its message alone folds to zero, as does the IP header.
    EXPECT_EQ(internetChecksum(icmp.data() + 20, icmp.size() - 20), 0);
    EXPECT_EQ(internetChecksum(icmp.data(), 20), 0);

    for (uint8_t proto : {6, 17, 58}) {
        const Bytes pkt = ipv6Packet("2001:db8::1", "2001:db8::2", proto, 1, 2, payload);
        Bytes pseudo(pkt.begin() + 8, pkt.begin() + 40);
        const size_t segLen = pkt.size() - 40;
        // IPv6 pseudo-header: both addresses from bytes 8 to 40, a 32-bit length, three zero bytes
        // and the next header.
        pseudo.insert(pseudo.end(), {0, 0, uint8_t(segLen >> 8), uint8_t(segLen), 0, 0, 0, proto});
        EXPECT_EQ(verify(pseudo, pkt.data() + 40, segLen), 0) << int(proto);
    }
}

TEST(Packets, GeneveHeaderLayout) {
    const Bytes h = geneveHeader(providerOptions(0x1122334455667788, 2, 3), 0xABCDEF, 0x86DD);
    // The 8-byte fixed header, two options of 4+8 bytes and one of 4+4.
    ASSERT_EQ(h.size(), 8u + 12 + 12 + 8);
    EXPECT_EQ(h[0], 8);  // 32 option bytes = 8 words
    EXPECT_EQ(Bytes(h.begin() + 2, h.begin() + 7), (Bytes{0x86, 0xDD, 0xAB, 0xCD, 0xEF}));
    EXPECT_EQ(Bytes(h.begin() + 8, h.begin() + 20),
              (Bytes{0x01, 0x08, 1, 2, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
}

}  // namespace
}  // namespace brenlo::testing
