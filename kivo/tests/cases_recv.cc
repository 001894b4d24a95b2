// The receive handler's session path: delivery on the session device, the
// client MAC check and learning, source translation and its decision, and
// IPv6 link-local matching by MAC.
#include <arpa/inet.h>
#include <net/ethernet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cases.h"
#include "genl_client.h"
#include "guest_util.h"
#include "packet.h"
#include "wire.h"

namespace kivo_test {

namespace {
constexpr const char* kClient = "10.9.0.2";
constexpr const char* kLocal = "10.8.0.1";
constexpr const char* kSessionAddr = "198.51.100.7";

// Builds a frame from the client as it would arrive on the lower link: addressed to kLinkMac and
// sent from src_mac, which is the MAC the session checks. It carries a UDP datagram from kClient,
// port 5000, to dst:dport.
Bytes client_udp(const uint8_t* src_mac, const char* dst, uint16_t dport, const std::string& text) {
    return ether(kLinkMac, src_mac, ETH_P_IP, udp_segment(kClient, dst, 5000, dport, text));
}

}  // namespace

// One session on vk0 serves every case in turn, so the cases depend on their order. The learning
// case puts the client MAC back before it ends. The translation set at the third case stays on for
// the cases that follow it.
void recv_cases(const Env&) {
    auto& s = suite();
    GenlSocket nl;
    // Without the family nothing can be set up, so a single failing case is reported instead of
    // the rest.
    if (!nl.resolve("KiVo")) {
        s.run("receive set-up", [] { REQUIRE(false, "family not resolved"); });
        return;
    }
    const uint32_t vk0 = static_cast<uint32_t>(ifindex("vk0"));
    Request cr(CMD_CREATE);
    cr.addr(ATTR_PEER_ADDR, kClient).u32(ATTR_IFINDEX, vk0).put(ATTR_HWADDR, kClientMac, 6);
    Result made = nl.send(cr);
    // index stays 0 when creation gave no reply; every case starts by requiring a device name.
    const uint32_t index = made.replies.empty() ? 0 : made.replies[0].u32(ATTR_IFINDEX);
    const std::string dev = ifname(static_cast<int>(index));
    ip("link set " + dev + " up");
    // Routes to the client and to the translated address through the session device, so that
    // replies such as the one sent in the learning case leave through the session.
    ip("route add 10.9.0.2/32 dev " + dev);
    ip("route add 198.51.100.7/32 dev " + dev);
    // The first case checks this error along with the session's, because delivery needs both to
    // have succeeded.
    const int add_if = nl.send(Request(CMD_ADD_IF).u32(ATTR_IFINDEX, vk0)).error;
    // Sends a modify for this session with whatever attributes fill adds, and returns the
    // request's error.
    auto modify = [&](auto fill) {
        Request r(CMD_MODIFY);
        r.u32(ATTR_IFINDEX, index);
        fill(r);
        return nl.send(r).error;
    };
    Capture cap;

    s.run("a client frame is re-delivered on the session device", [&] {
        REQUIRE(!dev.empty() && add_if == 0, made.error, " ", add_if);
        Fd sock(udp_socket_bound("0.0.0.0", 8000, dev));
        uint64_t packets = dev_stat(dev, "rx_packets"), bytes = dev_stat(dev, "rx_bytes");
        CHECK_EQ(client_send(client_udp(kClientMac, kLocal, 8000, "hello")), 0);
        std::string from;
        CHECK_EQ(recv_text(sock.fd, 2000, &from), std::string("hello"));
        CHECK_EQ(from, std::string(kClient));
        CHECK_EQ(dev_stat(dev, "rx_packets"), packets + 1);
        // rx_bytes rises by 33: a 20-byte IPv4 header, an 8-byte UDP header and the 5 bytes of
        // "hello". The Ethernet header is not counted.
        CHECK_EQ(dev_stat(dev, "rx_bytes"), bytes + 20 + 8 + 5);
    });

    s.run("a wrong client MAC is discarded unless learning is on", [&] {
        REQUIRE(!dev.empty());
        Fd sock(udp_socket_bound("0.0.0.0", 8000, dev));
        const uint8_t other_mac[6] = {0x02, 0, 0, 0, 0x0c, 0x77};
        uint64_t drops = dev_stat(dev, "rx_dropped");
        CHECK_EQ(client_send(client_udp(other_mac, kLocal, 8000, "wrong")), 0);
        // With learning off, the frame is not delivered within 300 ms and counts as exactly one
        // receive drop.
        CHECK_EQ(recv_text(sock.fd, 300), std::string("<nothing>"));
        CHECK_EQ(dev_stat(dev, "rx_dropped"), drops + 1);

        // With learning on, the same wrong MAC is accepted, and it becomes the MAC the session
        // sends to.
        CHECK_EQ(modify([](Request& r) { r.u32(ATTR_MAC_LEARN, 1); }), 0);
        CHECK_EQ(client_send(client_udp(other_mac, kLocal, 8000, "learnt")), 0);
        CHECK_EQ(recv_text(sock.fd), std::string("learnt"));
        // The next frame to the client goes to the learnt MAC.
        cap.drain();
        Fd tx(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in to = sockaddr_of(kClient, 8002);
        sendto(tx.fd, "back", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        Bytes f = cap.next(ETH_P_IP, IPPROTO_UDP);
        REQUIRE(f.size() > 14);
        CHECK(std::memcmp(&f[0], other_mac, 6) == 0, mac_text(&f[0]));
        // Turns learning off and restores kClientMac, so the later cases again see frames from
        // kClientMac as the client's.
        CHECK_EQ(
            modify([](Request& r) { r.u32(ATTR_MAC_LEARN, 0).put(ATTR_HWADDR, kClientMac, 6); }),
            0);
    });

    s.run("source translation delivers to a local socket", [&] {
        REQUIRE(!dev.empty());
        // Gives the session kSessionAddr, so the local socket must see that address as the source
        // instead of kClient.
        CHECK_EQ(modify([](Request& r) { r.addr(ATTR_ADDR, kSessionAddr); }), 0);
        Fd sock(udp_socket_bound(kLocal, 8001));
        CHECK_EQ(client_send(client_udp(kClientMac, kLocal, 8001, "nat")), 0);
        std::string from;
        CHECK_EQ(recv_text(sock.fd, 2000, &from), std::string("nat"));
        CHECK_EQ(from, std::string(kSessionAddr));
        // No UDP checksum error is counted, so the datagram still passed its checksum after its
        // source was rewritten.
        CHECK_EQ(snmp("", "Udp", "InCsumErrors"), 0u);
    });

    s.run("translation decision: gateway, direct route, networks", [&] {
        REQUIRE(!dev.empty());
        sh("echo 1 > /proc/sys/net/ipv4/ip_forward");
        ip("route add 10.9.0.99/32 dev vk0");
        ip("route add 10.77.0.0/24 via 10.9.0.1 dev vk0 onlink");
        // Fixed neighbour entries let forwarded frames leave at once, without address resolution.
        ip("neigh replace 10.9.0.99 lladdr 02:00:00:00:0c:99 dev vk0");
        ip("neigh replace 10.9.0.1 lladdr 02:00:00:00:0c:01 dev vk0");
        struct Row {
            const char* dst;
            bool networks;
            const char* src;
        };
        const Row rows[] = {{"10.77.0.5", false, kSessionAddr},
                            {"10.9.0.99", false, kClient},
                            {"10.77.0.5", true, kClient},
                            {"10.9.0.99", true, kSessionAddr}};
        for (const auto& row : rows) {
            if (row.networks)
                nl.send(
                    Request(CMD_ADD_NET).addr(ATTR_ADDR, "10.77.0.0").u32(ATTR_MASK, 0xffffff00));
            cap.drain();
            CHECK_EQ(client_send(client_udp(kClientMac, row.dst, 8003, "fwd")), 0);
            Bytes f;
            // Up to five captured frames are read, skipping any UDP frame whose destination
            // (offset 30) is not this row's.
            for (int i = 0; i < 5; ++i) {
                f = cap.next(ETH_P_IP, IPPROTO_UDP);
                if (f.size() >= 34 && be32_at(&f[30]) == ntohl(ipv4(row.dst))) break;
            }
            REQUIRE(f.size() >= 34, row.dst);
            // Offset 26 is the IPv4 source: 14 bytes of Ethernet header plus 12 into the IP
            // header.
            CHECK_EQ(be32_at(&f[26]), ntohl(ipv4(row.src)), row.dst,
                     row.networks ? " with networks" : "");
            CHECK(ipv4_header_ok(&f[14], f.size() - 14) && l4_checksum_ok(&f[14], f.size() - 14),
                  row.dst);
            // A network delete is sent after each row, before the next row is tried.
            nl.send(Request(CMD_DEL_NET).addr(ATTR_ADDR, "0.0.0.0"));
        }
        sh("echo 0 > /proc/sys/net/ipv4/ip_forward");
    });

    s.run("IPv6 link-local sources match by client MAC", [&] {
        REQUIRE(!dev.empty());
        uint64_t packets = dev_stat(dev, "rx_packets");
        // Only the fe80::1 frame from kClientMac should be counted. fe81::1 is outside link-local
        // and has no route, and the stranger's MAC is not the session's.
        CHECK_EQ(client_send(ipv6_frame(kClientMac, "fe80::1")), 0);
        CHECK_EQ(client_send(ipv6_frame(kClientMac, "fe81::1")), 0);
        const uint8_t stranger[6] = {0x02, 0, 0, 0, 0x0d, 0x02};
        CHECK_EQ(client_send(ipv6_frame(stranger, "fe80::2")), 0);
        wait_stat(dev, "rx_packets", packets + 1);
        // The extra 200 ms gives the two frames that should not match time to be counted, if they
        // were going to be.
        usleep(200000);
        CHECK_EQ(dev_stat(dev, "rx_packets"), packets + 1);
    });

    s.run("IPv6 sources are found through a route to the session device", [&] {
        REQUIRE(!dev.empty());
        // A route through the session device makes a global source match the session, but the MAC
        // check still applies.
        CHECK_EQ(ip("-6 route add 2001:db8:9::2/128 dev " + dev), 0);
        uint64_t packets = dev_stat(dev, "rx_packets"), drops = dev_stat(dev, "rx_dropped");
        CHECK_EQ(client_send(ipv6_frame(kClientMac, "2001:db8:9::2")), 0);
        CHECK_EQ(wait_stat(dev, "rx_packets", packets + 1), packets + 1);
        const uint8_t other_mac[6] = {0x02, 0, 0, 0, 0x0c, 0x66};
        CHECK_EQ(client_send(ipv6_frame(other_mac, "2001:db8:9::2")), 0);
        // With learning off, the same source from another MAC is one drop and is not delivered.
        CHECK_EQ(wait_stat(dev, "rx_dropped", drops + 1), drops + 1, "wrong MAC, learning off");
        CHECK_EQ(dev_stat(dev, "rx_packets"), packets + 1);
        ip("-6 route del 2001:db8:9::2/128 dev " + dev);
    });

    s.run("after learning moved the client MAC, link-local frames of the old MAC do not match",
          [&] {
              REQUIRE(!dev.empty());
              const uint8_t moved[6] = {0x02, 0, 0, 0, 0x0c, 0x77};
              // Uses the same MAC that the learning case used, so learning moves the session to it
              // again.
              CHECK_EQ(modify([](Request& r) { r.u32(ATTR_MAC_LEARN, 1); }), 0);
              uint64_t packets = dev_stat(dev, "rx_packets");
              CHECK_EQ(client_send(client_udp(moved, kLocal, 8000, "moved")), 0);
              CHECK_EQ(wait_stat(dev, "rx_packets", packets + 1), packets + 1, "learnt");
              // The old MAC is no longer the session's; the new one is looked
              // for in another bucket than the one the session sits in.
              CHECK_EQ(client_send(ipv6_frame(kClientMac, "fe80::1")), 0);
              CHECK_EQ(client_send(ipv6_frame(moved, "fe80::1")), 0);
              usleep(500000);
              CHECK_EQ(dev_stat(dev, "rx_packets"), packets + 1);
              // Setting the MAC links the session again.
              CHECK_EQ(modify([](Request& r) {
                           r.u32(ATTR_MAC_LEARN, 0).put(ATTR_HWADDR, kClientMac, 6);
                       }),
                       0);
              CHECK_EQ(client_send(ipv6_frame(kClientMac, "fe80::1")), 0);
              // Restoring kClientMac makes fe80::1 frames from it match again, which brings the
              // count to two.
              CHECK_EQ(wait_stat(dev, "rx_packets", packets + 2), packets + 2);
          });

    s.run("translation writes no shared copy; short headers are dropped and counted", [&] {
        REQUIRE(!dev.empty());
        CHECK_EQ(modify([](Request& r) { r.addr(ATTR_ADDR, kSessionAddr); }), 0);
        // The capture on vk0 must still show the client's source while the session's capture shows
        // kSessionAddr. That shows translation did not write into data that the lower device's tap
        // also sees.
        Capture lower("", "vk0"), session("", dev);
        Fd sock(udp_socket_bound(kLocal, 8004));
        CHECK_EQ(client_send(client_udp(kClientMac, kLocal, 8004, "tap")), 0);
        std::string from;
        CHECK_EQ(recv_text(sock.fd, 2000, &from), std::string("tap"));
        CHECK_EQ(from, std::string(kSessionAddr));
        Bytes f = lower.next(ETH_P_IP, IPPROTO_UDP);
        REQUIRE(f.size() >= 42);
        CHECK_EQ(be32_at(&f[26]), ntohl(ipv4(kClient)), "the lower's tap saw the translation");
        CHECK(ipv4_header_ok(&f[14], f.size() - 14) && l4_checksum_ok(&f[14], f.size() - 14));
        Bytes g = session.next(ETH_P_IP, IPPROTO_UDP);
        REQUIRE(g.size() >= 42);
        CHECK_EQ(be32_at(&g[26]), ntohl(ipv4(kSessionAddr)));
        CHECK(ipv4_header_ok(&g[14], g.size() - 14) && l4_checksum_ok(&g[14], g.size() - 14));

        struct Row {
            const char* what;
            uint8_t proto;
            Bytes l4;
        };
        // Each transport header here is shorter than its protocol needs; the ICMP error is its
        // 8-byte header plus 10 bytes. Each one must give one drop and no delivered packet.
        const Row rows[] = {
            {"ICMP error of 18 bytes", IPPROTO_ICMP, icmp_error(3, 1, Bytes(10, 0x45))},
            {"TCP header of 10 bytes", IPPROTO_TCP, Bytes(10, 1)},
            {"UDP header of 4 bytes", IPPROTO_UDP, Bytes(4, 1)},
        };
        for (const auto& row : rows) {
            uint64_t packets = dev_stat(dev, "rx_packets"), drops = dev_stat(dev, "rx_dropped");
            CHECK_EQ(client_send(ether(kLinkMac, kClientMac, ETH_P_IP,
                                       ipv4_packet(kClient, kLocal, row.proto, row.l4))),
                     0);
            CHECK_EQ(wait_stat(dev, "rx_dropped", drops + 1), drops + 1, row.what);
            CHECK_EQ(dev_stat(dev, "rx_packets"), packets, row.what);
        }

        // A later fragment has no transport header: its payload stays as sent.
        Bytes payload = udp_segment(kClient, kLocal, 1, 2, "not a header");
        payload.erase(payload.begin(), payload.begin() + 20);
        session.drain();
        CHECK_EQ(client_send(ether(kLinkMac, kClientMac, ETH_P_IP,
                                   ipv4_packet(kClient, kLocal, IPPROTO_UDP, payload, 0x10))),
                 0);
        Bytes h = session.next(ETH_P_IP, IPPROTO_UDP);
        // 34 is 14 bytes of Ethernet header plus 20 of IPv4 header, the point where the fragment's
        // payload begins.
        REQUIRE(h.size() >= 34 + payload.size());
        CHECK_EQ(be32_at(&h[26]), ntohl(ipv4(kSessionAddr)));
        CHECK(ipv4_header_ok(&h[14], h.size() - 14));
        CHECK(std::memcmp(&h[34], payload.data(), payload.size()) == 0, "fragment payload changed");
    });

    // Teardown: the interface request goes first, then the session is deleted.
    nl.send(Request(CMD_DEL_IF).u32(ATTR_IFINDEX, 0xffffffff));
    nl.send(Request(CMD_DELETE).u32(ATTR_IFINDEX, index));
}

}  // namespace kivo_test
