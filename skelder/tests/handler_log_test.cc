// The debug lines of both roads and the statistics of the sweep.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <sstream>
#include <streambuf>

#include "handler_fixture.h"
#include "locked_stream.h"

namespace handler_test {
namespace {

using brenlo::testing::ipv4Packet;
using brenlo::testing::runOrThrow;

// Searches the whole text, so a match anywhere in the captured log counts.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Each test sends the handler's debug output at level 1 into an in-memory buffer, so expected log
// lines can be matched as text.
class Lines : public HandlerTest {
protected:
    void SetUp() override {
        debugLevel = 1;
        debugStream = &capture_;
    }
    // Points the debug stream back at devNull before the fixture's stream and buffer are
    // destroyed, so a handler thread that is still writing never reaches a dead object.
    void TearDown() override {
        debugLevel = 0;
        debugStream = &devNull;
    }
    // Counts matches that may overlap, because each search resumes one character after the
    // previous hit.
    size_t countOf(const std::string& part) {
        const std::string text = buffer_.text();
        size_t count = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++count;
        return count;
    }
    // Polls the buffer with eventually's default 5 second limit, because the handler's threads
    // write their lines asynchronously.
    bool logged(const std::string& part) {
        return eventually([&] { return buffer_.text().find(part) != std::string::npos; });
    }

    // Declared before capture_ so that it is constructed first; the stream is built on its
    // address.
    brenlo::testing::LockedBuffer buffer_;
    std::ostream capture_{&buffer_};
};

const Bytes FLOW = ipv4Packet("192.0.2.5", "198.51.100.7", 17, 5000, 53, Bytes(8, 'a'));
const std::string FLOW_TEXT =
    "PacketHeaderV4: SrcIP: 192.0.2.5, DstIP: 198.51.100.7  Prot UDP, src pt 5000, dst pt 53";

TEST_F(Lines, UdpRoad) {
    auto handler = makeHandler();
    const uint64_t id = 0xabc;
    const std::string digits = toBase60(id);
    // A 7-byte payload is shorter than GENEVE's 8-byte fixed header, so the header check fails.
    lb().send(40000, Bytes(7, 0));
    EXPECT_TRUE(
        logged(": QUARN : Received a packet of 7 bytes from 10.201.0.2 port 40000 sent "
               "to 10.201.0.1 port 6081\n"));
    EXPECT_TRUE(logged(": QUARN : Geneve Header not OK\n"));

    lb().send(40000, datagram(id, FLOW, 0x10));
    // The log prints the id and the cookie in hex, so 0xabc appears as "abc" and 0x10 as "10".
    EXPECT_TRUE(logged(": QUARN : New PAXU ID abc detected.  New tunnel interfaces tni-" + digits +
                       " and tno-" + digits + " created.\n"));
    EXPECT_TRUE(logged(": QUARN : IPv4 flow " + FLOW_TEXT +
                       " added: Status: 1 QUARNe PAXU ID: abc Attachment ID: a77ac4 Flow "
                       "Cookie: 10\n"));
    // The same cookie again leaves the record in place and raises its count to 2.
    lb().send(40000, datagram(id, FLOW, 0x10));
    EXPECT_TRUE(logged(": QUARN : IPv4 flow " + FLOW_TEXT + " exists. Seen 2 times.\n"));
    // A different cookie (0x11) makes the handler swap the stored record for a new one.
    lb().send(40000, datagram(id, FLOW, 0x11));
    EXPECT_TRUE(logged(": QUARN : IPv4 flow " + FLOW_TEXT + " replaced: Status: 1"));

    Bytes version5 = FLOW;
    // Sets the version nibble to 5 and keeps the header length at 5 words.
    version5[0] = 0x55;
    lb().send(40000, datagram(id, version5));
    EXPECT_TRUE(
        logged(": QUARN : Got a strange IP protocol version - 5 at offset 40. Dropping "
               "packet.\n"));
    Bytes shortUdp = FLOW;
    // 27 bytes is a 20-byte IPv4 header plus 7, one byte short of a UDP header.
    shortUdp.resize(27);
    lb().send(40000, datagram(id, shortUdp));
    EXPECT_TRUE(
        logged(": QUARN : Packet processor has a malformed packet: PacketHeaderV4 "
               "provided a packet with protocol=UDP, but too small to carry UDP "
               "information.\n"));
}

TEST_F(Lines, TunRoad) {
    auto handler = makeHandler();
    const uint64_t id = 0xdef;
    createPair(*handler, id, FLOW);
    runOrThrow("ip route add 198.51.100.0/24 dev tno-" + toBase60(id));
    lb().send(40000, datagram(id, FLOW, 0x20));
    EXPECT_TRUE(logged(": Tun : Received a packet of " + std::to_string(FLOW.size()) +
                       " bytes for PAXU Id:def\n"));
    EXPECT_TRUE(logged(": Tun : Flow " + FLOW_TEXT +
                       " recognized - forwarding to QUARN with header  Status: 1 QUARNe PAXU ID: "
                       "def Attachment ID: a77ac4 Flow Cookie: 20\n"));

    // A packet of the appliance's own: routed out of the egress interface,
    // it has no record behind it.
    runOrThrow("ip route add 198.51.101.0/24 dev tno-" + toBase60(id));
    sendFromAppliance("10.201.0.1", 7777, "198.51.101.9");
    EXPECT_TRUE(
        logged(": Tun : Flow PacketHeaderV4: SrcIP: 10.201.0.1, DstIP: 198.51.101.9  Prot "
               "UDP, src pt 7777, dst pt 9 has not been seen coming in from QUARN - "
               "dropping.  (Remember - QUARN is for inline inspection only - you cannot "
               "source new flows from this device into it.)\n"));
}

// The flow caches of an endpoint, as the handler gives them to the readers
// of its pair.
GeneveHandler::EndpointFlows flowsOf(GeneveHandler& handler, uint64_t paxuId) {
    // at() throws if the id has no caches; the returned pointers are used after the tunnel lock is
    // released.
    std::shared_lock guard(handler.tunnelLock);
    return {handler.flowCacheV4Locks.at(paxuId).get(), &handler.flowCacheV4.at(paxuId),
            handler.flowCacheV6Locks.at(paxuId).get(), &handler.flowCacheV6.at(paxuId)};
}

TEST_F(Lines, TunRoadBoundaryAndDrops) {
    auto handler = makeHandler();
    const uint64_t id = 0x20b;
    // Protocol 253 carries no ports: the smallest packets of a known flow.
    const Bytes flow = ipv4Packet("192.0.2.1", "198.51.100.1", 253, 0, 0, Bytes(1, 'x'));
    createPair(*handler, id, flow);
    // createPair only waits for the pair, so this also waits for the flow record to be stored.
    ASSERT_TRUE(eventually([&] { return flowCount(*handler, id) == 1; }));
    const auto flows = flowsOf(*handler, id);
    // Discards anything the load balancer already captured, so each later receive sees only what
    // the road sent.
    lb().drain();
    // Calls the tun road directly with a length that can be shorter than the buffer, without going
    // through a device.
    auto road = [&](Bytes packet, size_t length) {
        handler->tunReceiverCallback(id, flows, packet.data(), static_cast<ssize_t>(length));
    };

    const Bytes twenty = ipv4Packet("198.51.100.1", "192.0.2.1", 253);
    ASSERT_EQ(twenty.size(), 20u);
    road(twenty, 20);
    EXPECT_TRUE(logged(": Tun : Received a packet of 20 bytes for PAXU Id:20b\n"));
    EXPECT_TRUE(
        logged(": Tun : Flow PacketHeaderV4: SrcIP: 198.51.100.1, DstIP: 192.0.2.1 Prot "
               "#253 recognized - forwarding to QUARN with header  Status: 1"));
    const auto returned = lb().receive(5s);
    ASSERT_TRUE(returned);
    // Skips 28 bytes, an IPv4 header without options plus a UDP header; the rest is the stored
    // GENEVE header (cookie 1 from createPair, protocol 0x0800) followed by the inner packet.
    EXPECT_EQ(Bytes(returned->begin() + 28, returned->end()),
              brenlo::testing::concat(geneveFor(id, 1, flow), twenty));

    // The buffer still holds 20 bytes, but a length of 19 is below the minimum IPv4 header.
    road(twenty, 19);
    EXPECT_TRUE(logged(": Tun : Received a packet of 19 bytes for PAXU Id:20b\n"));
    EXPECT_TRUE(logged(": Tun : Packet is not long enough to have an IP header, ignoring.\n"));
    EXPECT_FALSE(lb().receive(300ms)) << "a 19-byte packet was sent";

    road(ipv4Packet("198.51.100.2", "192.0.2.1", 253), 20);
    EXPECT_TRUE(
        logged(": Tun : Flow PacketHeaderV4: SrcIP: 198.51.100.2, DstIP: 192.0.2.1 Prot #253 has "
               "not been seen coming in from QUARN - dropping.  (Remember - QUARN is for inline "
               "inspection only - you cannot source new flows from this device into it.)\n"));
    EXPECT_FALSE(lb().receive(300ms)) << "a packet of an unknown flow was sent";

    // A send that the kernel refuses: the flow is recognized, nothing leaves,
    // and the road goes on.
    const std::string lbAddress = inet_ntoa(lb().lbAddress());
    // A prohibit route makes the kernel refuse the send to the load balancer.
    runOrThrow("ip route add prohibit " + lbAddress + "/32");
    const size_t recognized = countOf(": Tun : Flow PacketHeaderV4: SrcIP: 198.51.100.1");
    road(twenty, 20);
    runOrThrow("ip route del prohibit " + lbAddress + "/32");
    // Exactly one more "recognized" line proves the refused packet still passed the lookup.
    EXPECT_EQ(countOf(": Tun : Flow PacketHeaderV4: SrcIP: 198.51.100.1"), recognized + 1);
    EXPECT_FALSE(lb().receive(300ms));
    road(twenty, 20);
    EXPECT_TRUE(lb().receive(5s)) << "the road stopped after a refused send";
}

TEST_F(Lines, UnhealthyInterfacesAreNamed) {
    auto handler = makeHandler();
    const uint64_t id = 0xde1;
    const std::string in = "tni-" + toBase60(id), out = "tno-" + toBase60(id);
    createPair(*handler, id, FLOW);
    // check() is what sets healthy, so it has to run before the flag is read.
    handler->check();
    EXPECT_TRUE(handler->healthy);

    // Devices deleted from outside: their readers end within one wait.
    runOrThrow("ip link del " + out);
    // The loop calls check() on each poll, because the flag is only updated there.
    EXPECT_TRUE(eventually(
        [&] {
            handler->check();
            return !handler->healthy;
        },
        3s));
    EXPECT_TRUE(logged(": Status unhealthy due to Tunnel Out for " + out +
                       " health check returning False.\n"));
    // Only the egress device has been deleted, so the ingress device must not be reported yet.
    EXPECT_FALSE(contains(buffer_.text(), "Tunnel In for"));

    runOrThrow("ip link del " + in);
    EXPECT_TRUE(eventually(
        [&] {
            handler->check();
            return contains(buffer_.text(), ": Status unhealthy due to Tunnel In for " + in +
                                                " health check returning False.\n");
        },
        3s));
}

TEST_F(Lines, SweepStatistics) {
    auto handler = makeHandler();
    const uint64_t id = 0x5ee;
    createPair(*handler, id, FLOW);
    ASSERT_TRUE(eventually([&] { return flowCount(*handler, id) == 1; }));
    const std::string text = handler->check();
    EXPECT_TRUE(logged(": GeneveHandler check running\n"));
    // The cache is named by the id in decimal: 0x5ee is 1518.
    const std::string lead = "  IPv4 flow cache 1518 is size 1, bucket count ";
    const size_t at = text.find(lead);
    ASSERT_NE(at, std::string::npos) << text;
    const size_t buckets = std::stoul(text.substr(at + lead.size()));
    ASSERT_GT(buckets, 1u);
    // With 1 record in, for example, 8 buckets, the load factor prints as 0.125000, with 7 empty
    // buckets and 1 bucket holding one element.
    const std::string expected = lead + std::to_string(buckets) + ", load factor " +
                                 stringFormat("%f", 1.0 / static_cast<double>(buckets)) +
                                 "\n   There are " + std::to_string(buckets - 1) +
                                 " buckets with 0 elements.\n   There are 1 buckets with 1 "
                                 "elements.\nIPv4 flow cache now contains 1 records - 0 were "
                                 "just purged.\n";
    EXPECT_EQ(text.substr(at, expected.size()), expected);
    // The IPv6 cache exists for the endpoint even though it holds no flows.
    EXPECT_TRUE(contains(text, "  IPv6 flow cache 1518 is size 0, bucket count"));
}

}  // namespace
}  // namespace handler_test
