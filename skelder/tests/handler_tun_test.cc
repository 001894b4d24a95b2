// The road back: what the stack routes out of either interface of a pair
// reaches the load balancer re-encapsulated, and nothing else leaves.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "handler_fixture.h"
#include "procfs.h"

namespace handler_test {
namespace {

using brenlo::testing::concat;
using brenlo::testing::internetChecksum;
using brenlo::testing::ipv4Packet;
using brenlo::testing::ipv6Packet;
using brenlo::testing::runOrThrow;

constexpr uint64_t ID = 0xfeed;

// Reads a big-endian 16-bit field at offset `at`. There is no bounds check, so the caller must
// make sure `at + 1` lies inside `b`.
uint16_t big16(const Bytes& b, size_t at) {
    return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

// Copies the four bytes as they lie, so the value stays in network order and compares directly
// with an `in_addr`'s `s_addr`.
uint32_t addressAt(const Bytes& b, size_t at) {
    uint32_t a;
    std::memcpy(&a, b.data() + at, 4);
    return a;
}

// The packet as the stack forwards it: one hop less, IPv4 checksum redone.
Bytes forwarded(Bytes packet) {
    // IPv6 has no header checksum, so only the hop limit at byte 7 drops. IPv4 loses one from the
    // TTL at byte 8 and then needs its checksum redone.
    if ((packet[0] >> 4) == 6) {
        --packet[7];
        return packet;
    }
    --packet[8];
    // The checksum field must be zero while the sum is taken over the 20-byte header, which
    // assumes no IPv4 options.
    packet[10] = packet[11] = 0;
    const uint16_t sum = internetChecksum(packet.data(), 20);
    packet[10] = static_cast<uint8_t>(sum >> 8);
    packet[11] = static_cast<uint8_t>(sum);
    return packet;
}

class TunRoad : public HandlerTest {
protected:
    void SetUp() override {
        handler_ = makeHandler();
        in_ = "tni-" + toBase60(ID);
        out_ = "tno-" + toBase60(ID);
        // The pair is made with a protocol-253 packet before any routes exist, because the routes
        // name its interfaces.
        ASSERT_NO_FATAL_FAILURE(
            createPair(*handler_, ID, ipv4Packet("192.0.2.1", "198.51.100.1", 253, 0, 0, {1})));
        runOrThrow("ip route add 198.51.100.0/24 dev " + out_);
        runOrThrow("ip -6 route add 2001:db8:1::/64 dev " + out_);
        runOrThrow("ip route add 192.0.2.0/24 dev " + in_);
        runOrThrow("ip addr replace 203.0.113.1/32 dev lo");
        // Discards whatever came back while the pair was being made, so each test starts from an
        // empty queue.
        lb().drain();
    }
    void TearDown() override { handler_.reset(); }

    // The next datagram at the load balancer, checked field by field; returns
    // the inner packet behind the expected GENEVE header.
    Bytes expectReturn(uint16_t lbPort, const Bytes& geneve) {
        auto got = lb().receive(5s);
        if (!got) {
            ADD_FAILURE() << "nothing came back";
            return {};
        }
        const Bytes& p = *got;
        // 28 is the 20-byte IPv4 header plus the 8-byte UDP header. The early return keeps the
        // indexing below inside the datagram.
        EXPECT_GE(p.size(), 28 + geneve.size());
        if (p.size() < 28 + geneve.size()) return {};
        EXPECT_EQ(p[0], 0x45);
        EXPECT_EQ(big16(p, 2), p.size());
        EXPECT_EQ(p[8], 2) << "time to live";
        EXPECT_EQ(p[9], 17);
        EXPECT_EQ(addressAt(p, 12), lb().hostAddress().s_addr);
        EXPECT_EQ(addressAt(p, 16), lb().lbAddress().s_addr);
        EXPECT_EQ(big16(p, 20), lbPort);
        EXPECT_EQ(big16(p, 22), GENEVE_PORT);
        // The UDP length is the whole datagram minus the 20-byte IPv4 header.
        EXPECT_EQ(big16(p, 24), p.size() - 20);
        EXPECT_EQ(big16(p, 26), 0) << "no UDP checksum";
        EXPECT_EQ(Bytes(p.begin() + 28, p.begin() + 28 + geneve.size()), geneve);
        return Bytes(p.begin() + 28 + geneve.size(), p.end());
    }

    std::unique_ptr<GeneveHandler> handler_;
    std::string in_, out_;
};

TEST_F(TunRoad, ForwardedPacketsReturnFromEgress) {
    struct Case {
        const char* what;
        Bytes inner;
    };
    const std::vector<Case> cases = {
        {"IPv4 UDP", ipv4Packet("192.0.2.5", "198.51.100.7", 17, 5000, 9, Bytes(100, 'x'))},
        {"IPv4 at the interface MTU",
         ipv4Packet("192.0.2.5", "198.51.100.7", 17, 5001, 9, Bytes(TUNNEL_MTU - 28, 'm'))},
        {"IPv6 TCP", ipv6Packet("2001:db8::5", "2001:db8:1::7", 6, 5002, 80, Bytes(10, 't'))},
    };
    // Each case gets its own port and cookie, so the GENEVE header and the port the packet returns
    // to both identify that case.
    uint16_t lbPort = 40100;
    uint32_t cookie = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lb().send(lbPort, datagram(ID, c.inner, cookie));
        EXPECT_EQ(expectReturn(lbPort, geneveFor(ID, cookie, c.inner)), forwarded(c.inner));
        ++lbPort;
        ++cookie;
    }
}

TEST_F(TunRoad, RepliesReturnFromIngressWithTheLatestHeader) {
    const Bytes echo = ipv4Packet("192.0.2.5", "203.0.113.1", 1, 0, 0, Bytes(16, 'e'));
    for (uint32_t cookie : {21u, 22u}) {  // the second header replaces the first
        SCOPED_TRACE(cookie);
        // Cookie 21 is sent from port 40221 and cookie 22 from 40222, so each reply must carry the
        // header and port of the datagram that was just sent.
        lb().send(static_cast<uint16_t>(40200 + cookie), datagram(ID, echo, cookie));
        const Bytes reply =
            expectReturn(static_cast<uint16_t>(40200 + cookie), geneveFor(ID, cookie, echo));
        ASSERT_EQ(reply.size(), echo.size());
        // Source and destination are swapped relative to the echo request.
        EXPECT_EQ(addressAt(reply, 12), addressAt(echo, 16));
        EXPECT_EQ(addressAt(reply, 16), addressAt(echo, 12));
        EXPECT_EQ(reply[20], 0) << "echo reply";
        // The echo's identifier, sequence and data must come back unchanged past the first four
        // ICMP bytes.
        EXPECT_EQ(Bytes(reply.begin() + 24, reply.end()), Bytes(echo.begin() + 24, echo.end()));
    }
    // Only the load balancer's datagrams count for the flow.
    auto flow = findFlow(*handler_, ID, keyOf<PacketHeaderV4>(echo));
    ASSERT_TRUE(flow);
    // The changed cookie replaced the record and restarted its count at one, and the reply that
    // went out through the ingress interface added nothing.
    EXPECT_EQ(flow->seenCount, 1u);
}

TEST_F(TunRoad, UnknownFlowsNeverLeave) {
    // The route sends this destination out through the egress interface, but no flow was ever
    // recorded for it.
    sendFromAppliance("10.201.0.1", 7777, "198.51.100.9");
    TunInterface* egress;
    {
        // The shared lock is held only while the pointer is read from the table.
        std::shared_lock guard(handler_->tunnelLock);
        egress = handler_->tunnelOut.at(ID).get();
    }
    // Once the egress thread has taken the packet in, 300 ms of silence at the load balancer shows
    // it was dropped rather than merely late.
    ASSERT_TRUE(eventually([&] { return egress->threads[0].pktsIn > 0; }));
    EXPECT_FALSE(lb().receive(300ms));
}

TEST_F(HandlerTest, DestroyedHandlerLeavesNoDescriptorOpen) {
    const int baseline = brenlo::testing::openFdCount();
    auto handler = makeHandler(0, 2, 2);
    const uint64_t id = 0xfd;
    const Bytes flow = ipv4Packet("192.0.2.9", "198.51.102.9", 17, 5000, 9, Bytes(10, 'f'));
    ASSERT_NO_FATAL_FAILURE(createPair(*handler, id, flow));
    // The route makes the flow's packet leave through the egress interface, so the raw send path
    // opens and uses its descriptors before the handler is destroyed.
    runOrThrow("ip route add 198.51.102.0/24 dev tno-" + toBase60(id));
    lb().drain();
    lb().send(40000, datagram(id, flow));
    EXPECT_TRUE(lb().receive(5s)) << "nothing came back over the raw socket";
    handler.reset();
    EXPECT_EQ(brenlo::testing::openFdCount(), baseline);
}

TEST(SendUdp, RefusesWhatCannotBeOneDatagram) {
    // Raw sockets and link changes are confined to the test's own network namespace.
    ASSERT_TRUE(brenlo::testing::inPrivateNetns());
    brenlo::testing::linkUp("lo");
    const int sock = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    ASSERT_GE(sock, 0);
    const Bytes payload(70000, 0x5a);
    const in_addr_t loopback = htonl(INADDR_LOOPBACK);
    // 65535 − 28 = 65507 bytes is the largest payload that fits one IPv4 datagram with 20 header
    // bytes and 8 UDP bytes. One byte more, 70000 bytes, or −1 must all be refused.
    EXPECT_TRUE(sendUdp(sock, 1000, loopback, 6081, payload.data(), 65535 - 28));
    EXPECT_FALSE(sendUdp(sock, 1000, loopback, 6081, payload.data(), 65535 - 27));
    EXPECT_FALSE(sendUdp(sock, 1000, loopback, 6081, payload.data(), 70000));
    EXPECT_FALSE(sendUdp(sock, 1000, loopback, 6081, payload.data(), -1));
    ::close(sock);
}

}  // namespace
}  // namespace handler_test
