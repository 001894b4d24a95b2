// The road from the load balancer: pair creation, creation failures and the
// flow records.
#include <arpa/inet.h>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "handler_fixture.h"
#include "textmatch.h"

namespace handler_test {
namespace {

using brenlo::testing::ipv4Packet;
using brenlo::testing::ipv6Packet;
using brenlo::testing::runOrThrow;

const Bytes UDP_A = ipv4Packet("192.0.2.5", "198.51.100.7", 17, 5000, 53, Bytes(10, 'a'));
const Bytes UDP_A_REPLY = ipv4Packet("198.51.100.7", "192.0.2.5", 17, 53, 5000, Bytes(4, 'r'));

Bytes truncated(Bytes packet, size_t length) {
    packet.resize(length);
    return packet;
}

using UdpRoad = HandlerTest;

TEST_F(UdpRoad, MalformedHeadersCreateNothing) {
    auto handler = makeHandler();
    Bytes noCookie =
        brenlo::testing::geneveHeader({brenlo::testing::providerOptions(0x51, ATTACHMENT, 1)[0],
                                       brenlo::testing::providerOptions(0x51, ATTACHMENT, 1)[1]});
    Bytes badVersion = datagram(0x52, UDP_A);
    badVersion[0] |= 0x40;
    const std::vector<Bytes> bad = {
        Bytes(7, 0),
        brenlo::testing::concat(noCookie, UDP_A),
        badVersion,
    };
    for (const Bytes& payload : bad) lb().send(40000, payload);
    // Same source, same receiver, so this one is handled after the others.
    createPair(*handler, 0x53, UDP_A);
    EXPECT_EQ(tunnelLinks(), "tni-" + toBase60(0x53) + " tno-" + toBase60(0x53) + " ");
    EXPECT_FALSE(hasPair(*handler, 0x51));
    EXPECT_FALSE(hasPair(*handler, 0x52));
    EXPECT_EQ(hooks_.created().size(), 1u);
}

TEST_F(UdpRoad, FirstDatagramCreatesNamedPairOnce) {
    struct Case {
        uint64_t paxuId;
        std::string digits;
    };
    const std::vector<Case> cases = {{0, "0"}, {3600, "100"}, {UINT64_MAX, "uur953OEv0f"}};
    auto handler = makeHandler();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.digits);
        createPair(*handler, c.paxuId, UDP_A);
        EXPECT_EQ(linkMtu("tni-" + c.digits), TUNNEL_MTU);
        EXPECT_EQ(linkMtu("tno-" + c.digits), TUNNEL_MTU);
        ASSERT_TRUE(eventually([&] { return !hooks_.created().empty(); }));
        const Hooks::Call call = hooks_.created().back();
        EXPECT_EQ(call.in, "tni-" + c.digits);
        EXPECT_EQ(call.out, "tno-" + c.digits);
        EXPECT_EQ(call.paxuId, c.paxuId);
        EXPECT_TRUE(call.ingressExisted);
    }
    EXPECT_EQ(hooks_.created().size(), cases.size());
}

TEST_F(UdpRoad, RacingReceiversCreateOnePair) {
    auto handler = makeHandler(0, 8, 2);
    std::vector<uint16_t> ports;
    for (uint16_t port = 41000; port < 41064; ++port) ports.push_back(port);
    lb().sendFromPorts(ports, datagram(0x77, UDP_A));
    // Every datagram is recorded: the first adds the flow, the rest refresh it.
    ASSERT_TRUE(eventually([&] {
        auto flow = findFlow(*handler, 0x77, keyOf<PacketHeaderV4>(UDP_A));
        return flow && flow->seenCount == ports.size();
    }));
    ASSERT_EQ(hooks_.created().size(), 1u);
    EXPECT_EQ(hooks_.created()[0].in, "tni-" + toBase60(0x77));
    uint64_t receiversUsed = 0;
    for (auto& slot : handler->udpRcvr.threads) receiversUsed += slot.pktsIn > 0;
    EXPECT_GT(receiversUsed, 1u) << "the datagrams should have been spread over the receivers";
}

TEST_F(UdpRoad, FailedCreationLeavesNothingAndIsRetried) {
    // One of the two names is taken by an interface that is not a TUN device.
    const uint64_t id = 0x2222;
    for (const std::string prefix : {"tni-", "tno-"}) {
        const std::string taken = prefix + toBase60(id);
        SCOPED_TRACE(taken);
        runOrThrow("ip link add " + taken + " type veth peer name blocker");
        auto handler = makeHandler();
        {
            StderrCapture stderrCapture;
            lb().send(40000, datagram(id, UDP_A));
            ASSERT_TRUE(eventually([&] {
                return stderrCapture.text().find(": QUARN : Tunnel creation failed: ") !=
                       std::string::npos;
            }));
        }
        EXPECT_FALSE(hasPair(*handler, id));
        // No half pair is left (the ingress goes once the lock is released).
        EXPECT_TRUE(eventually([&] { return tunnelLinks() == taken + " "; })) << tunnelLinks();
        EXPECT_TRUE(hooks_.created().empty());
        EXPECT_EQ(flowCount(*handler, id), 0u);

        // The endpoint tries again once its pause after the failure is over.
        runOrThrow("ip link del " + taken);
        ASSERT_TRUE(eventually([&] {
            lb().send(40000, datagram(id, UDP_A));
            return flowCount(*handler, id) == 1;
        }));
        EXPECT_EQ(hooks_.created().size(), 1u);
        handler.reset();
        hooks_.clear();
    }
}

TEST_F(UdpRoad, AnIngressDeletedFromOutsideIsNotMadeAgainByAWriter) {
    auto handler = makeHandler(1, 2);
    const uint64_t id = 0x3333;
    const std::string ingress = "tni-" + toBase60(id);
    createPair(*handler, id, UDP_A);
    runOrThrow("ip link del " + ingress);

    // From sixteen new source ports, so that the receiver that has no writer
    // queue yet gets some; twice, so that each receiver's second datagram
    // shows that its first one is through.
    std::vector<uint64_t> before;
    for (int i = 0; i < 2; ++i) before.push_back(handler->udpRcvr.threads[i].pktsIn);
    std::vector<uint16_t> ports;
    for (uint16_t port = 41000; port < 41016; ++port) ports.push_back(port);
    lb().sendFromPorts(ports, datagram(id, UDP_A));
    lb().sendFromPorts(ports, datagram(id, UDP_A));
    ASSERT_TRUE(eventually([&] {
        for (int i = 0; i < 2; ++i)
            if (handler->udpRcvr.threads[i].pktsIn < before[i] + 2) return false;
        return true;
    }));
    EXPECT_FALSE(linkExists(ingress)) << "a writer made a device of the deleted one's name";

    // The sweep removes the broken pair once idle (the stack's own IPv6
    // messages out of the egress interface may keep it a few seconds more),
    // and the endpoint's next datagram makes it anew.
    EXPECT_TRUE(eventually(
        [&] {
            handler->check();
            return !hasPair(*handler, id);
        },
        20s));
    // The create hook runs once the pair is in the table, with no lock held.
    ASSERT_TRUE(eventually([&] {
        lb().send(40000, datagram(id, UDP_A));
        return hasPair(*handler, id) && linkExists(ingress) && hooks_.created().size() >= 2;
    }));
    EXPECT_EQ(linkMtu(ingress), TUNNEL_MTU);
    EXPECT_EQ(hooks_.created().size(), 2u);
}

TEST_F(UdpRoad, AWriteThatFailsIsADropReportedOnceASecondWithItsCount) {
    // One receiver, which has its queue from the first datagram.
    auto handler = makeHandler();
    const uint64_t id = 0x3344;
    const std::string ingress = "tni-" + toBase60(id);
    createPair(*handler, id, UDP_A);
    auto written = [&] {
        std::shared_lock guard(handler->tunnelLock);
        return handler->tunnelIn.at(id)->pktsOut.load();
    };
    ASSERT_TRUE(eventually([&] { return written() == 1; }));
    runOrThrow("ip link del " + ingress);

    constexpr int DATAGRAMS = 200;
    auto& receiver = handler->udpRcvr.threads[0];
    std::string errors;
    uint64_t reached = 0;
    std::chrono::steady_clock::duration took{};
    {
        StderrCapture stderrCapture;
        const uint64_t before = receiver.pktsIn;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < DATAGRAMS; ++i) {
            lb().send(40000, datagram(id, UDP_A));
            if (i % 10 == 9) std::this_thread::sleep_for(1ms);
        }
        // Received, or none more for half a second (a busy machine's socket
        // drops some).
        uint64_t last = receiver.pktsIn;
        for (auto quiet = std::chrono::steady_clock::now();
             last < before + DATAGRAMS && std::chrono::steady_clock::now() - quiet < 500ms;) {
            std::this_thread::sleep_for(10ms);
            if (receiver.pktsIn != last) quiet = std::chrono::steady_clock::now();
            last = receiver.pktsIn;
        }
        took = std::chrono::steady_clock::now() - start;
        // One more once the second is over brings the drops held back since
        // the first line.
        std::this_thread::sleep_until(
            start + std::max<std::chrono::steady_clock::duration>(took, 1s) + 100ms);
        lb().send(40000, datagram(id, UDP_A));
        ASSERT_TRUE(eventually([&] { return receiver.pktsIn == last + 1; }));
        reached = last + 1 - before;
        errors = stderrCapture.text();
    }
    EXPECT_EQ(written(), 1u) << "failed writes counted as packets out to the system";
    // Each line in the full wording, and the drops that they report.
    const int lines = brenlo::testing::countMatches(
        errors, ": Write into " + ingress +
                    " failed \\([^)]+\\): [0-9]+ datagrams? dropped since the last such line\n");
    const std::string head = ": Write into " + ingress + " failed (";
    uint64_t reported = 0;
    for (size_t at = 0; (at = errors.find(head, at)) != std::string::npos; ++at)
        reported += std::stoull(errors.substr(errors.find("): ", at) + 3));
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(took).count();
    std::printf(
        "%llu datagrams reached the receiver in %lld ms; %d lines reported %llu\n",
        static_cast<unsigned long long>(reached),
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
        lines, static_cast<unsigned long long>(reported));
    EXPECT_GE(lines, 2) << errors.substr(0, 2000);
    EXPECT_LE(lines, seconds + 2) << errors.substr(0, 2000);
    EXPECT_EQ(reported, reached) << errors.substr(0, 2000);
    EXPECT_EQ(errors.find("UDP packet dispatch function failed"), std::string::npos);
}

TEST_F(UdpRoad, FlowRecordsAddRefreshAndReplace) {
    auto handler = makeHandler();
    const uint64_t id = 0x99;
    const auto key = keyOf<PacketHeaderV4>(UDP_A);
    auto flow = [&] { return findFlow(*handler, id, key); };
    auto seen = [&](uint32_t count) {
        return eventually([&] { return flow() && flow()->seenCount == count; });
    };

    lb().send(40001, datagram(id, UDP_A, 1));
    ASSERT_TRUE(seen(1));
    EXPECT_EQ(flow()->srcAddr.s_addr, lb().lbAddress().s_addr);
    EXPECT_EQ(flow()->srcPort, 40001);
    EXPECT_EQ(flow()->dstAddr.s_addr, lb().hostAddress().s_addr);
    EXPECT_EQ(flow()->dstPort, GENEVE_PORT);
    EXPECT_EQ(flow()->gp.header, geneveFor(id, 1, UDP_A));

    // Same header from another port: a refresh keeps the outer values.
    lb().send(40002, datagram(id, UDP_A, 1));
    ASSERT_TRUE(seen(2));
    EXPECT_EQ(flow()->srcPort, 40001);
    // The reverse direction with the same header is the same flow.
    lb().send(40001, datagram(id, UDP_A_REPLY, 1));
    ASSERT_TRUE(seen(3));
    // A changed header replaces the record with this datagram's values.
    lb().send(40003, datagram(id, UDP_A_REPLY, 2));
    ASSERT_TRUE(seen(1));
    EXPECT_EQ(flow()->srcPort, 40003);
    EXPECT_EQ(flow()->gp.header, geneveFor(id, 2, UDP_A_REPLY));
    EXPECT_EQ(flowCount(*handler, id), 1u);

    const Bytes v6 = ipv6Packet("2001:db8::5", "2001:db8:1::7", 6, 1234, 80, {}, 0x02, 0x111);
    const Bytes v6Reply = ipv6Packet("2001:db8:1::7", "2001:db8::5", 6, 80, 1234, {}, 0x12, 0x222);
    lb().send(40001, datagram(id, v6));
    lb().send(40001, datagram(id, v6Reply));
    ASSERT_TRUE(eventually([&] {
        auto record = findFlow(*handler, id, keyOf<PacketHeaderV6>(v6));
        return record && record->seenCount == 2;
    }));
    EXPECT_EQ(flowCount(*handler, id), 2u);
}

TEST_F(UdpRoad, RefreshKeepsTheOuterAddressAndTheCountStopsAtItsMaximum) {
    auto handler = makeHandler();  // one receiver: datagrams are taken in order
    const uint64_t id = 0x5a7;
    const auto key = keyOf<PacketHeaderV4>(UDP_A);
    auto flow = [&] { return findFlow(*handler, id, key); };
    // A later datagram of another flow shows that the earlier ones are done.
    uint16_t barrierPort = 6000;
    auto settle = [&] {
        const Bytes barrier = ipv4Packet("192.0.2.9", "198.51.100.9", 17, ++barrierPort, 9);
        lb().send(40001, datagram(id, barrier));
        ASSERT_TRUE(eventually(
            [&] { return findFlow(*handler, id, keyOf<PacketHeaderV4>(barrier)).has_value(); }));
    };

    lb().send(40001, datagram(id, UDP_A));
    ASSERT_NO_FATAL_FAILURE(settle());

    // The same flow and header from a second load-balancer address.
    const std::string peerIf = "lbp" + lb().netns().name().substr(5);
    const std::string second = "10.201.0.3";
    ASSERT_EQ(lb().netns().exec("ip addr add " + second + "/24 dev " + peerIf).status, 0);
    {
        brenlo::testing::ThreadInNetns inside(lb().netns().path());
        brenlo::testing::UdpSocket other(second, 40009);
        const Bytes d = datagram(id, UDP_A);
        other.sendTo(inet_ntoa(lb().hostAddress()), GENEVE_PORT, std::string(d.begin(), d.end()));
    }
    lb().netns().exec("ip addr del " + second + "/24 dev " + peerIf);
    ASSERT_NO_FATAL_FAILURE(settle());
    ASSERT_TRUE(flow());
    EXPECT_EQ(flow()->seenCount, 2u);
    EXPECT_EQ(flow()->srcAddr.s_addr, lb().lbAddress().s_addr);
    EXPECT_EQ(flow()->srcPort, 40001);

    {
        std::shared_lock guard(handler->tunnelLock);
        std::unique_lock cacheGuard(*handler->flowCacheV4Locks.at(id));
        handler->flowCacheV4.at(id).at(key).seenCount = UINT32_MAX - 1;
    }
    for (uint32_t expected : {UINT32_MAX, UINT32_MAX}) {
        lb().send(40001, datagram(id, UDP_A));
        ASSERT_NO_FATAL_FAILURE(settle());
        EXPECT_EQ(flow()->seenCount, expected);
    }
}

TEST_F(UdpRoad, InnerPacketsThatCarryNoFlow) {
    struct Case {
        const char* what;
        Bytes inner;
        size_t flows;  // recorded afterwards
    };
    Bytes bare = ipv4Packet("192.0.2.1", "198.51.100.1", 253);  // 20 bytes
    Bytes version5 = ipv4Packet("192.0.2.1", "198.51.100.1", 253, 0, 0, Bytes(8, 0));
    version5[0] = 0x55;
    const std::vector<Case> cases = {
        {"20 bytes", bare, 0},
        {"version 5", version5, 0},
        {"truncated IPv6", truncated(ipv6Packet("2001:db8::1", "2001:db8::2", 17, 1, 2), 30), 0},
        {"21-byte IPv4", ipv4Packet("192.0.2.1", "198.51.100.1", 253, 0, 0, Bytes(1, 0)), 1},
    };
    uint64_t id = 0x1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto handler = makeHandler();
        ++id;
        createPair(*handler, id, c.inner);
        // A following datagram of the same source is a barrier for the first.
        lb().send(40000, datagram(id, UDP_A));
        ASSERT_TRUE(eventually(
            [&] { return findFlow(*handler, id, keyOf<PacketHeaderV4>(UDP_A)).has_value(); }));
        EXPECT_EQ(flowCount(*handler, id), c.flows + 1);
    }
}

}  // namespace
}  // namespace handler_test
