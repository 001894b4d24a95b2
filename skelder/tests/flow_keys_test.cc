#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include <gtest/gtest.h>

#include "PacketHeaderV4.h"
#include "PacketHeaderV6.h"
#include "packets.h"

namespace {

using brenlo::testing::Bytes;
using brenlo::testing::exactCopy;
using brenlo::testing::ipv4Packet;
using brenlo::testing::ipv6Packet;

constexpr uint8_t ICMP = 1, TCP = 6, UDP = 17;

// Parses from an exactly-sized heap copy so that ASan catches any over-read.
template <typename Key>
Key keyOf(const Bytes& bytes) {
    auto buf = exactCopy(bytes);
    return Key(buf.get(), bytes.size());
}
PacketHeaderV4 v4(const Bytes& b) {
    return keyOf<PacketHeaderV4>(b);
}
PacketHeaderV6 v6(const Bytes& b) {
    return keyOf<PacketHeaderV6>(b);
}

Bytes cut(Bytes bytes, size_t n) {
    bytes.resize(n);
    return bytes;
}

template <typename Key>
std::string errorOf(const Bytes& bytes) {
    try {
        keyOf<Key>(bytes);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "no exception";
}

TEST(FlowKeys, Ipv4EqualityAndHash) {
    const auto fwd = v4(ipv4Packet("10.0.0.1", "10.0.0.2", UDP, 1234, 53));
    const auto rev = v4(ipv4Packet("10.0.0.2", "10.0.0.1", UDP, 53, 1234));
    EXPECT_EQ(fwd.src, 0x0A000001u);
    EXPECT_EQ(fwd.dst, 0x0A000002u);
    EXPECT_EQ(fwd.srcpt, 1234);
    EXPECT_EQ(fwd.dstpt, 53);
    EXPECT_EQ(fwd.prot, UDP);
    EXPECT_TRUE(fwd == rev);
    EXPECT_TRUE(fwd == fwd);
    EXPECT_EQ(fwd.hash(), rev.hash());
    EXPECT_EQ(std::hash<PacketHeaderV4>()(fwd), fwd.hash());

    const PacketHeaderV4 unequal[] = {
        v4(ipv4Packet("10.0.0.1", "10.0.0.2", TCP, 1234, 53)),  // other protocol
        v4(ipv4Packet("10.0.0.2", "10.0.0.1", UDP, 1234, 53)),  // addresses swapped only
        v4(ipv4Packet("10.0.0.1", "10.0.0.2", UDP, 53, 1234)),  // ports swapped only
        v4(ipv4Packet("10.0.0.1", "10.0.0.3", UDP, 1234, 53)),
    };
    for (const auto& k : unequal) EXPECT_FALSE(fwd == k) << k;

    // Equal sums, different flows: a hash collision that equality resolves.
    const auto a = v4(ipv4Packet("10.0.0.1", "10.0.0.4", TCP, 5, 6));
    const auto b = v4(ipv4Packet("10.0.0.2", "10.0.0.3", TCP, 5, 6));
    EXPECT_EQ(a.hash(), b.hash());
    EXPECT_FALSE(a == b);
    EXPECT_EQ(a.hash(), size_t{6} + 0x0A000001u + 0x0A000004u + 5 + 6);
}

TEST(FlowKeys, Ipv6EqualityAndHash) {
    const auto fwd = v6(ipv6Packet("2001:db8::1", "2001:db8::2", TCP, 40000, 443, {}, 0, 0x12345));
    const auto rev = v6(ipv6Packet("2001:db8::2", "2001:db8::1", TCP, 443, 40000, {}, 0, 0xABCDE));
    EXPECT_EQ(fwd.flow, 0x12345u);
    EXPECT_EQ(rev.flow, 0xABCDEu);
    EXPECT_TRUE(fwd == rev);
    EXPECT_EQ(fwd.hash(), rev.hash());
    EXPECT_EQ(std::hash<PacketHeaderV6>()(rev), fwd.hash());

    const PacketHeaderV6 unequal[] = {
        v6(ipv6Packet("2001:db8::1", "2001:db8::2", UDP, 40000, 443)),
        v6(ipv6Packet("2001:db8::2", "2001:db8::1", TCP, 40000, 443)),
        v6(ipv6Packet("2001:db8::1", "2001:db8::2", TCP, 443, 40000)),
        v6(ipv6Packet("2001:db8::1:1", "2001:db8::2", TCP, 40000, 443)),
    };
    for (const auto& k : unequal) EXPECT_FALSE(fwd == k) << k;
}

TEST(FlowKeys, MapOfForwardKeysFindsReverseKeys) {
    std::unordered_map<PacketHeaderV4, int> flows4;
    std::unordered_map<PacketHeaderV6, int> flows6;
    for (int i = 0; i < 50; ++i) {
        const std::string a4 = "10.1.0." + std::to_string(i), a6 = "fd00::" + std::to_string(i);
        flows4[v4(ipv4Packet(a4, "192.0.2.1", i % 2 ? TCP : UDP, 1000 + i, 80))] = i;
        flows6[v6(ipv6Packet(a6, "2001:db8::1", i % 2 ? TCP : UDP, 1000 + i, 80))] = i;
    }
    ASSERT_EQ(flows4.size(), 50u);
    ASSERT_EQ(flows6.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        const std::string a4 = "10.1.0." + std::to_string(i), a6 = "fd00::" + std::to_string(i);
        const auto r4 =
            flows4.find(v4(ipv4Packet("192.0.2.1", a4, i % 2 ? TCP : UDP, 80, 1000 + i)));
        const auto r6 =
            flows6.find(v6(ipv6Packet("2001:db8::1", a6, i % 2 ? TCP : UDP, 80, 1000 + i)));
        ASSERT_NE(r4, flows4.end());
        ASSERT_NE(r6, flows6.end());
        EXPECT_EQ(r4->second, i);
        EXPECT_EQ(r6->second, i);
    }
    EXPECT_EQ(flows4.count(v4(ipv4Packet("192.0.2.1", "10.1.0.1", UDP, 80, 1001))), 0u);
}

TEST(FlowKeys, LengthBounds) {
    const Bytes udp4 = ipv4Packet("10.0.0.1", "10.0.0.2", UDP, 7, 9);
    const Bytes tcp4 = ipv4Packet("10.0.0.1", "10.0.0.2", TCP, 7, 9);
    const Bytes udp6 = ipv6Packet("::1", "::2", UDP, 7, 9);
    const Bytes tcp6 = ipv6Packet("::1", "::2", TCP, 7, 9);
    const std::string udpShort = "with protocol=UDP, but too small to carry UDP information.";
    const std::string tcpShort = "with protocol=TCP, but too small to carry TCP information.";
    const struct {
        bool v6;
        Bytes bytes;
        std::string error;  // after "PacketHeaderVn provided a packet "; empty: parses
    } cases[] = {
        {false, cut(udp4, 19), "too small to be an IPv4 packet."},
        {false, cut(udp4, 27), udpShort},
        {false, cut(udp4, 28), ""},
        {false, cut(tcp4, 39), tcpShort},
        {false, cut(tcp4, 40), ""},
        {false, udp6, "that isn't IPv4."},
        {true, cut(udp6, 39), "too small to be an IPv6 packet."},
        {true, cut(udp6, 47), udpShort},
        {true, cut(udp6, 48), ""},
        {true, cut(tcp6, 59), tcpShort},
        {true, cut(tcp6, 60), ""},
        {true, cut(udp4, 40), "that isn't IPv6 : 69 -- 4 at offset 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes.size()) + (c.v6 ? " bytes, IPv6" : " bytes, IPv4"));
        if (c.error.empty()) {
            EXPECT_EQ(c.v6 ? v6(c.bytes).dstpt : v4(c.bytes).dstpt, 9);
        } else {
            EXPECT_EQ(c.v6 ? errorOf<PacketHeaderV6>(c.bytes) : errorOf<PacketHeaderV4>(c.bytes),
                      std::string(c.v6 ? "PacketHeaderV6" : "PacketHeaderV4") +
                          " provided a packet " + c.error);
        }
    }

    const auto icmp = v4(cut(ipv4Packet("10.0.0.1", "10.0.0.2", ICMP), 20));
    EXPECT_EQ(icmp.srcpt + icmp.dstpt, 0);
    EXPECT_EQ(icmp.prot, ICMP);
}

TEST(FlowKeys, Ipv4PortsFollowATwentyByteHeader) {
    // A 24-byte header: the ports come from bytes 20-23 all the same.
    Bytes withOptions = ipv4Packet("10.0.0.1", "10.0.0.2", UDP, 7, 9);
    withOptions[0] = 0x46;
    withOptions.insert(withOptions.begin() + 20, {0x01, 0x02, 0x03, 0x04});
    const auto k = v4(withOptions);
    EXPECT_EQ(k.srcpt, 0x0102);
    EXPECT_EQ(k.dstpt, 0x0304);
}

TEST(FlowKeys, Texts) {
    EXPECT_EQ(v4(ipv4Packet("10.0.0.1", "192.168.200.2", UDP, 1234, 53)).text(),
              "PacketHeaderV4: SrcIP: 10.0.0.1, DstIP: 192.168.200.2  Prot UDP, src pt 1234, dst "
              "pt 53");
    EXPECT_EQ(v4(ipv4Packet("10.0.0.1", "10.0.0.2", ICMP)).text(),
              "PacketHeaderV4: SrcIP: 10.0.0.1, DstIP: 10.0.0.2 Prot #1");
    EXPECT_EQ(v6(ipv6Packet("2001:db8::1", "fe80::2", TCP, 65535, 80, {}, 0, 0xbeef)).text(),
              "PacketHeaderV6: SrcIP: 2001:db8::1, DstIP: fe80::2, Flow: beef  Prot TCP, src pt "
              "65535, dst pt 80");

    // Hop-by-hop options header after the fixed header: not walked.
    const Bytes hopByHop = ipv6Packet("::1", "::2", 0, 0, 0, {17, 0, 1, 4, 0, 0, 0, 0});
    const auto k = v6(hopByHop);
    EXPECT_EQ(k.prot, 0);
    EXPECT_EQ(k.srcpt + k.dstpt, 0);
    EXPECT_EQ(k.text(), "PacketHeaderV6: SrcIP: ::1, DstIP: ::2, Flow: 0 Prot #0");

    std::ostringstream out;
    out << k;
    EXPECT_EQ(out.str(), k.text());
}

}  // namespace
