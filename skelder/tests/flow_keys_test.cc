/*
 * Tests the flow keys PacketHeaderV4 and PacketHeaderV6, each parsed by keyOf from an
 * exactly-sized heap copy of a packet built with ipv4Packet or ipv6Packet. A key and the key of
 * its reverse packet must be equal and hash alike, and flows crafted to share one plain sum must
 * still spread over unordered_set buckets. The hash key must differ from process to process, which
 * one test checks by running its own binary again as a child, selected by an environment variable.
 * The remaining tests cover length bounds and their exact error messages, ICMP echo pairs, IPv4
 * header options and the text form.
 */
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include <gtest/gtest.h>

#include "FlowHash.h"
#include "PacketHeaderV4.h"
#include "PacketHeaderV6.h"
#include "netns.h"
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
    // buf is freed when keyOf returns, but the key is returned by value and used after that.
    return Key(buf.get(), bytes.size());
}
PacketHeaderV4 v4(const Bytes& b) {
    return keyOf<PacketHeaderV4>(b);
}
PacketHeaderV6 v6(const Bytes& b) {
    return keyOf<PacketHeaderV6>(b);
}

// Shortens to n bytes, or pads with zero bytes when n is larger, as in LengthBounds, which pads
// the 28-byte udp4 to 40.
Bytes cut(Bytes bytes, size_t n) {
    bytes.resize(n);
    return bytes;
}

// Only std::invalid_argument is caught; any other exception leaves the test and fails it.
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
    // The std::hash specialisation must agree with hash(), since unordered containers use it.
    EXPECT_EQ(std::hash<PacketHeaderV4>()(fwd), fwd.hash());

    const PacketHeaderV4 unequal[] = {
        v4(ipv4Packet("10.0.0.1", "10.0.0.2", TCP, 1234, 53)),  // other protocol
        v4(ipv4Packet("10.0.0.2", "10.0.0.1", UDP, 1234, 53)),  // addresses swapped only
        v4(ipv4Packet("10.0.0.1", "10.0.0.2", UDP, 53, 1234)),  // ports swapped only
        v4(ipv4Packet("10.0.0.1", "10.0.0.3", UDP, 1234, 53)),
    };
    for (const auto& k : unequal) EXPECT_FALSE(fwd == k) << k;

    // Equal sums of addresses and ports, different flows.
    const auto a = v4(ipv4Packet("10.0.0.1", "10.0.0.4", TCP, 5, 6));
    const auto b = v4(ipv4Packet("10.0.0.2", "10.0.0.3", TCP, 5, 6));
    // 0x0A000001 + 0x0A000004 equals 0x0A000002 + 0x0A000003, and ports and protocol match, so a
    // key that compared sums would find these two flows equal.
    EXPECT_FALSE(a == b);
}

TEST(FlowKeys, Ipv6EqualityAndHash) {
    // The two directions carry different flow labels, 0x12345 and 0xABCDE. Both are stored, yet
    // the keys compare equal and hash alike, so the label takes no part in equality or hash.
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

// Flows that anyone whose traffic passes the load balancer can choose, all
// with one sum of protocol, address words and ports.
void putBig32(Bytes& p, size_t at, uint32_t v) {
    // Most significant byte first: 0x0A000001 becomes 0A 00 00 01.
    for (int i = 0; i < 4; ++i) p[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void putBig16(Bytes& p, size_t at, uint16_t v) {
    p[at] = static_cast<uint8_t>(v >> 8);
    p[at + 1] = static_cast<uint8_t>(v);
}
// IPv6 address words are summed as they lie in memory.
void putWord(Bytes& p, size_t at, uint32_t v) {
    // Host byte order, matching plainSum, which reads IPv6 words without ntohl.
    std::memcpy(p.data() + at, &v, 4);
}

// Sum of the protocol byte (offset 9 in IPv4, 6 in IPv6), the address words (bytes 12-19
// big-endian, or bytes 8-39 as memory words) and both ports read big-endian at 20 or 40. uint32_t
// arithmetic wraps, so the sums are compared modulo 2^32.
uint32_t plainSum(const Bytes& p, bool v6) {
    uint32_t sum = v6 ? p[6] : p[9];
    const size_t from = v6 ? 8 : 12, to = v6 ? 40 : 20, ports = v6 ? 40 : 20;
    for (size_t at = from; at < to; at += 4) {
        uint32_t w;
        std::memcpy(&w, p.data() + at, 4);
        sum += v6 ? w : ntohl(w);
    }
    return sum + static_cast<uint32_t>(p[ports] << 8 | p[ports + 1]) +
           static_cast<uint32_t>(p[ports + 2] << 8 | p[ports + 3]);
}

// Every key must be distinct, so the set holds count entries. Its bucket count grows to keep the
// load factor near 1, and every bucket is scanned for the longest chain.
template <typename Key>
size_t largestBucket(const std::function<Bytes(uint32_t)>& flow, uint32_t count) {
    std::unordered_set<Key> table;
    for (uint32_t i = 0; i < count; ++i) table.insert(keyOf<Key>(flow(i)));
    EXPECT_EQ(table.size(), count);
    size_t largest = 0;
    for (size_t b = 0; b < table.bucket_count(); ++b)
        largest = std::max(largest, table.bucket_size(b));
    return largest;
}

// Each case moves value between fields so that the plain sum stays fixed. Addresses 0x0A000000+i
// and 0x0B000000-i, ports i and 60000-i, IPv6 words 0x20000000+i and 0x30000000-i (every other
// word of "::" is zero), or destination words 0x40000000+i and 0x50000000-i.
TEST(FlowKeys, FlowsWithEqualSumsSpreadOverBuckets) {
    constexpr uint32_t FLOWS = 30000;
    const Bytes udp4 = ipv4Packet("10.0.0.1", "10.0.0.2", UDP, 1000, 2000);
    const Bytes tcp6 = ipv6Packet("::", "::", TCP, 1000, 2000);
    const struct {
        const char* what;
        bool v6;
        std::function<Bytes(uint32_t)> flow;
    } cases[] = {
        {"IPv4 addresses trade", false,
         [&](uint32_t i) {
             Bytes p = udp4;
             putBig32(p, 12, 0x0A000000u + i);
             putBig32(p, 16, 0x0B000000u - i);
             return p;
         }},
        {"IPv4 ports trade", false,
         [&](uint32_t i) {
             Bytes p = udp4;
             putBig16(p, 20, static_cast<uint16_t>(i));
             putBig16(p, 22, static_cast<uint16_t>(60000 - i));
             return p;
         }},
        {"IPv6 words of both addresses trade", true,
         [&](uint32_t i) {
             Bytes p = tcp6;
             putWord(p, 8 + 4 * (i % 4), 0x20000000u + i);
             putWord(p, 24 + 4 * ((i + 1) % 4), 0x30000000u - i);
             return p;
         }},
        {"IPv6 words of the destination trade", true,
         [&](uint32_t i) {
             Bytes p = tcp6;
             putWord(p, 36, 0x40000000u + i);
             putWord(p, 32, 0x50000000u - i);
             return p;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Confirms the construction before measuring: the first and last flows have one sum.
        ASSERT_EQ(plainSum(c.flow(0), c.v6), plainSum(c.flow(FLOWS - 1), c.v6));
        const size_t largest = c.v6 ? largestBucket<PacketHeaderV6>(c.flow, FLOWS)
                                    : largestBucket<PacketHeaderV4>(c.flow, FLOWS);
        // At a load factor of 1, random hashes give a largest bucket of about
        // 8; beyond 16 has a chance of under 1e-9.
        EXPECT_LE(largest, 16u);
    }
}

TEST(FlowHash, MatchesTheReferenceVectorsOfSipHash24) {
    // Key and message bytes 00, 01, 02, ...: the reference outputs for 8 and
    // 16 bytes. The flow caches' variant shares the rounds and only runs
    // fewer of them.
    flowhash::Key key;
    uint64_t message[2];
    unsigned char bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(i);
    // Key is filled byte for byte, so its layout in memory decides which byte ends up in which
    // word.
    std::memcpy(&key, bytes, 16);
    std::memcpy(message, bytes, 16);
    const uint64_t eight[1] = {message[0]};
    // eight holds only the first word, the 8-byte message; message holds both words.
    EXPECT_EQ((flowhash::sipHash<2, 4>(key, eight)), 0x93f5f5799a932462ull);
    EXPECT_EQ((flowhash::sipHash<2, 4>(key, message)), 0x3f2acc7f57c29bdbull);
}

// A child process of this test prints the hash of a fixed key and exits.
const char* const PRINT_HASH = "SKELDER_FLOW_KEYS_PRINT_HASH";

// Parent and children hash one fixed packet, so any difference in the printed value comes from the
// per-process hash key alone.
size_t fixedKeyHash() {
    return v4(ipv4Packet("10.0.0.1", "10.0.0.2", UDP, 1234, 53)).hash();
}

TEST(FlowKeys, HashKeyIsChosenByEachProcess) {
    if (std::getenv(PRINT_HASH)) {
        std::printf("hash=%zu\n", fixedKeyHash());
        // _Exit need not flush stdio, so the line is flushed first.
        std::fflush(stdout);
        std::_Exit(0);
    }
    char self[4096];
    // readlink does not terminate the path; the byte kept free by sizeof - 1 takes the '\0'.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    // The parent's hash goes in the same "hash=N\n" shape that grep passes on, so four entries
    // require four different hashes.
    std::set<std::string> seen = {"hash=" + std::to_string(fixedKeyHash()) + "\n"};
    for (int i = 0; i < 3; ++i) {
        // The shell sets the variable for the child, quotes the path, drops stderr and keeps only
        // the hash line. The status is grep's, so 0 means a hash line came out.
        const auto child = brenlo::testing::run(
            std::string(PRINT_HASH) + "=1 '" + self +
            "' --gtest_filter=FlowKeys.HashKeyIsChosenByEachProcess 2>/dev/null | grep '^hash='");
        ASSERT_EQ(child.status, 0);
        seen.insert(child.output);
    }
    // Four processes, four keys: equal hashes would mean a key known in
    // advance, and with it flows crafted to collide.
    EXPECT_EQ(seen.size(), 4u);
}

// Fifty forward flows with distinct sources and ports, TCP for odd i. Looking each up by its
// reverse packet must find its value, so equal reverse keys must also land in the same bucket.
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
    // The reverse of flow 1, but as UDP; flow 1 is TCP (1 % 2 is 1), so nothing is found.
    EXPECT_EQ(flows4.count(v4(ipv4Packet("192.0.2.1", "10.1.0.1", UDP, 80, 1001))), 0u);
}

// The bounds are 20 bytes for IPv4, 28 with UDP and 40 with TCP, and 40, 48 and 60 for IPv6. One
// byte less fails, and exactly the bound parses with dstpt 9.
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
            // The whole message is compared: the class name, " provided a packet " and the case's
            // suffix.
            EXPECT_EQ(c.v6 ? errorOf<PacketHeaderV6>(c.bytes) : errorOf<PacketHeaderV4>(c.bytes),
                      std::string(c.v6 ? "PacketHeaderV6" : "PacketHeaderV4") +
                          " provided a packet " + c.error);
        }
    }

    // A bare 20-byte ICMP header parses, with both ports zero.
    const auto icmp = v4(cut(ipv4Packet("10.0.0.1", "10.0.0.2", ICMP), 20));
    EXPECT_EQ(icmp.srcpt + icmp.dstpt, 0);
    EXPECT_EQ(icmp.prot, ICMP);
}

// The echo reply that answers an echo request: addresses swapped, the type
// changed and the ICMP checksum updated for it.
Bytes echoReply(const Bytes& request, bool v6) {
    // Swaps the two addresses (swap_ranges exchanges the first len bytes with the next len) and
    // sets the reply type. It then patches the checksum without summing the whole message: the
    // complement of the old checksum, plus the complement of the old type word and the new type
    // word, folded to 16 bits and complemented again.
    Bytes reply = request;
    const size_t addr = v6 ? 8 : 12, len = v6 ? 16 : 4, icmp = v6 ? 40 : 20;
    std::swap_ranges(reply.begin() + addr, reply.begin() + addr + len, reply.begin() + addr + len);
    reply[icmp] = v6 ? 129 : 0;
    const uint32_t oldWord = request[icmp] << 8, newWord = reply[icmp] << 8;
    uint32_t sum = static_cast<uint16_t>(~(reply[icmp + 2] << 8 | reply[icmp + 3]));
    sum += static_cast<uint16_t>(~oldWord) + newWord;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    reply[icmp + 2] = static_cast<uint8_t>(~sum >> 8);
    reply[icmp + 3] = static_cast<uint8_t>(~sum);
    return reply;
}

// Both directions have zero ports, so the keys match only through the swapped addresses and the
// protocol.
TEST(FlowKeys, EchoRequestAndReplyShareAKeyWithoutPorts) {
    const Bytes payload(32, 'p');
    const Bytes request4 = ipv4Packet("192.0.2.5", "198.51.100.7", ICMP, 0, 0, payload);
    const Bytes request6 = ipv6Packet("2001:db8::5", "2001:db8:1::7", 58, 0, 0, payload);
    const auto req4 = v4(request4), rep4 = v4(echoReply(request4, false));
    const auto req6 = v6(request6), rep6 = v6(echoReply(request6, true));
    for (const auto& [srcpt, dstpt] : {std::pair{req4.srcpt, req4.dstpt},
                                       {rep4.srcpt, rep4.dstpt},
                                       {req6.srcpt, req6.dstpt},
                                       {rep6.srcpt, rep6.dstpt}}) {
        EXPECT_EQ(srcpt, 0);
        EXPECT_EQ(dstpt, 0);
    }
    EXPECT_TRUE(req4 == rep4);
    EXPECT_EQ(req4.hash(), rep4.hash());
    EXPECT_TRUE(req6 == rep6);
    EXPECT_EQ(req6.hash(), rep6.hash());
}

TEST(FlowKeys, Ipv4PortsFollowATwentyByteHeader) {
    // A 24-byte header: the ports come from bytes 20-23 all the same.
    Bytes withOptions = ipv4Packet("10.0.0.1", "10.0.0.2", UDP, 7, 9);
    // 0x46 declares a 6-word, 24-byte header, and the four inserted bytes push the UDP header to
    // offset 24. The key still reads its ports at 20.
    withOptions[0] = 0x46;
    withOptions.insert(withOptions.begin() + 20, {0x01, 0x02, 0x03, 0x04});
    const auto k = v4(withOptions);
    EXPECT_EQ(k.srcpt, 0x0102);
    EXPECT_EQ(k.dstpt, 0x0304);
}

// UDP and TCP texts end with the ports after two spaces; any other protocol shows as "Prot #n"
// with no ports.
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
    // Next header 0 is taken as the protocol itself, and no ports are read.
    const auto k = v6(hopByHop);
    EXPECT_EQ(k.prot, 0);
    EXPECT_EQ(k.srcpt + k.dstpt, 0);
    EXPECT_EQ(k.text(), "PacketHeaderV6: SrcIP: ::1, DstIP: ::2, Flow: 0 Prot #0");

    // operator<< writes the same text as text().
    std::ostringstream out;
    out << k;
    EXPECT_EQ(out.str(), k.text());
}

}  // namespace
