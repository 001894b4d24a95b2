// The transmit path: destination translation with its checksums, the frame
// rewrite onto the link, and the drops, observed from a client namespace on
// the far end of a veth pair.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <thread>
#include <vector>

#include "cases.h"
#include "genl_client.h"
#include "guest_util.h"
#include "packet.h"
#include "wire.h"

namespace kivo_test {

namespace {
// The session's client: frames to kSessionAddr must leave with this as destination.
constexpr const char* kClient = "10.9.0.2";
// The session's address: packets sent to it are translated, other destinations are not.
constexpr const char* kSessionAddr = "198.51.100.7";
// The local source every translated frame must still carry.
constexpr const char* kLocal = "10.8.0.1";

// Checks a translated frame: link MACs, client as destination, checksums.
void check_frame(const Bytes& f, const char* what, const char* dst = kClient) {
    // 34 bytes are the 14-byte Ethernet header plus a 20-byte IPv4 header, the least every offset
    // below needs.
    REQUIRE(f.size() >= 34, what, " no frame");
    // Destination MAC at offset 0 must be the client's, source MAC at offset 6 the link's.
    CHECK(std::memcmp(&f[0], kClientMac, 6) == 0, what, " dst ", mac_text(&f[0]));
    CHECK(std::memcmp(&f[6], kLinkMac, 6) == 0, what, " src ", mac_text(&f[6]));
    // Offset 14 + 16 is the IPv4 destination, 14 + 12 the source, both compared in host order.
    CHECK_EQ(be32_at(&f[14 + 16]), ntohl(ipv4(dst)), what);
    CHECK_EQ(be32_at(&f[14 + 12]), ntohl(ipv4(kLocal)), what);
    // Both checksums are recomputed over the IP packet after the Ethernet header, so a translation
    // that left either stale fails here.
    CHECK(ipv4_header_ok(&f[14], f.size() - 14), what, " IPv4 header checksum");
    CHECK(l4_checksum_ok(&f[14], f.size() - 14), what, " transport checksum");
}

// A session for client (MAC kClientMac) on link, brought up, with a route to
// the client through it; its index, 0 when create failed.
uint32_t routed_session(GenlSocket& nl, const char* client, const char* addr, const char* link) {
    Result res = nl.send(Request(CMD_CREATE)
                             .addr(ATTR_PEER_ADDR, client)
                             .addr(ATTR_ADDR, addr)
                             .u32(ATTR_IFINDEX, static_cast<uint32_t>(ifindex(link)))
                             .put(ATTR_HWADDR, kClientMac, 6));
    // Any error or an empty reply gives 0; no device is brought up or routed then.
    if (res.error || res.replies.empty()) return 0;
    const uint32_t index = res.replies[0].u32(ATTR_IFINDEX);
    const std::string name = ifname(static_cast<int>(index));
    ip("link set " + name + " up");
    // The host route sends traffic for the client through the session device.
    ip("route add " + std::string(client) + "/32 dev " + name);
    return index;
}
}  // namespace

// One session on vk0 serves most runs; each run that uses it first requires dev to be non-empty,
// and the last run deletes it.
void xmit_cases(const Env& env) {
    auto& s = suite();
    wire_setup();

    GenlSocket nl;
    // Without the family, one failing run reports it and none of the transmit runs is tried.
    if (!nl.resolve("KiVo")) {
        s.run("transmit set-up", [] { REQUIRE(false, "family not resolved"); });
        return;
    }
    Request cr(CMD_CREATE);
    cr.addr(ATTR_PEER_ADDR, kClient)
        .addr(ATTR_ADDR, kSessionAddr)
        .u32(ATTR_IFINDEX, static_cast<uint32_t>(ifindex("vk0")));
    cr.put(ATTR_HWADDR, kClientMac, 6);
    Result made = nl.send(cr);
    uint32_t index = made.replies.empty() ? 0 : made.replies[0].u32(ATTR_IFINDEX);
    std::string dev = ifname(static_cast<int>(index));
    no_tx_checksum("vk0");
    // MTU 1514 lets the 1514-byte IPv6 frame, header included, be written to dev whole.
    ip("link set " + dev + " mtu 1514 up");
    ip("route add 198.51.100.7/32 dev " + dev);
    ip("route add 203.0.113.9/32 dev " + dev);

    // Shared by the runs; each drains it before sending so next() returns frames of its own sends.
    Capture cap;
    s.run("transmit translates UDP to the client with valid checksums", [&] {
        REQUIRE(!dev.empty(), made.error);
        Fd rx;
        // The receiver lives in the client namespace, so recv_text shows the payload really
        // reached the client.
        in_netns("cli", [&] { rx.fd = udp_socket_bound("0.0.0.0", 7000); });
        cap.drain();
        // From a socket: the checksum is partial until it leaves the link.
        Fd tx(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in to = sockaddr_of(kSessionAddr, 7000);
        sendto(tx.fd, "socket", 6, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        check_frame(cap.next(ETH_P_IP, IPPROTO_UDP), "udp socket");
        CHECK_EQ(recv_text(rx.fd), std::string("socket"));
        // Raw, with a complete checksum that is updated in place.
        CHECK_EQ(send_raw_ipv4(udp_segment(kLocal, kSessionAddr, 7100, 7000, "raw!")), 0);
        Bytes f = cap.next(ETH_P_IP, IPPROTO_UDP);
        check_frame(f, "udp raw");
        // Offset 34 is the UDP source port (14 + 20); it must stay 7100.
        if (f.size() > 38) CHECK_EQ(be16_at(&f[34]), 7100, "source port");
        CHECK_EQ(recv_text(rx.fd), std::string("raw!"));
        // Without a checksum: stays without one.
        CHECK_EQ(send_raw_ipv4(udp_segment(kLocal, kSessionAddr, 7101, 7000, "none", false)), 0);
        f = cap.next(ETH_P_IP, IPPROTO_UDP);
        check_frame(f, "udp no checksum");
        // Offset 40 is the UDP checksum field (14 + 20 + 6); 0 there means no checksum, which
        // translation must keep.
        if (f.size() > 42) CHECK_EQ(be16_at(&f[40]), 0, "udp checksum stays 0");
        CHECK_EQ(recv_text(rx.fd), std::string("none"));
        // The client's stack counted no bad UDP checksum for any of the three frames.
        CHECK_EQ(snmp("cli", "Udp", "InCsumErrors"), 0u);
    });

    s.run("transmit translates TCP with valid checksums", [&] {
        REQUIRE(!dev.empty());
        cap.drain();
        CHECK_EQ(send_raw_ipv4(tcp_syn(kLocal, kSessionAddr, 7200, 7001)), 0);
        Bytes f = cap.next(ETH_P_IP, IPPROTO_TCP);
        check_frame(f, "tcp raw");
        // Offset 36 is the TCP destination port (14 + 20 + 2).
        if (f.size() > 38) CHECK_EQ(be16_at(&f[36]), 7001, "destination port");
        Fd c(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_in to = sockaddr_of(kSessionAddr, 7002);
        // A nonblocking connect returns at once but still sends a SYN, which is the frame captured
        // next.
        connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        check_frame(cap.next(ETH_P_IP, IPPROTO_TCP), "tcp connect");
        CHECK_EQ(snmp("cli", "Tcp", "InCsumErrors"), 0u);
    });

    s.run("transmit translates ICMP errors, inner source included", [&] {
        REQUIRE(!dev.empty());
        Fd u;
        in_netns("cli", [&] {
            // Connected to kLocal:9, so an ICMP error quoting that flow is reported on this
            // socket.
            u.fd = udp_socket_bound(kClient, 7003);
            sockaddr_in peer = sockaddr_of(kLocal, 9);
            connect(u.fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer));
        });
        cap.drain();
        // The quoted datagram carries the session address as its source, as it left the client
        // after translation on receive; transmit must turn it back into kClient.
        Bytes quoted = udp_segment(kSessionAddr, kLocal, 7003, 9, "");
        // Type 3, code 3 is ICMP port unreachable.
        CHECK_EQ(send_raw_ipv4(
                     ipv4_packet(kLocal, kSessionAddr, IPPROTO_ICMP, icmp_error(3, 3, quoted))),
                 0);
        Bytes f = cap.next(ETH_P_IP, IPPROTO_ICMP);
        check_frame(f, "icmp error");
        // 14 + 20 + 28 covers the Ethernet and outer IPv4 headers, the 8-byte ICMP header and the
        // quoted IPv4 header; the inner source is 12 bytes into the quoted header.
        if (f.size() >= 14 + 20 + 28)
            CHECK_EQ(be32_at(&f[14 + 20 + 8 + 12]), ntohl(ipv4(kClient)), "inner source");
        // The client's stack checks the ICMP checksum before it reports.
        CHECK_EQ(recv_text(u.fd), std::string("<Connection refused>"));
        CHECK_EQ(snmp("cli", "Icmp", "InCsumErrors"), 0u);

        // Echo: only the IPv4 header changes.
        Bytes echo = icmp_echo(0x77, 1);
        CHECK_EQ(send_raw_ipv4(ipv4_packet(kLocal, kSessionAddr, IPPROTO_ICMP, echo)), 0);
        f = cap.next(ETH_P_IP, IPPROTO_ICMP);
        check_frame(f, "icmp echo");
        // The echo body starts at offset 34 and must equal what was sent, checksum included.
        CHECK(f.size() >= 34 + echo.size() && std::memcmp(&f[34], echo.data(), echo.size()) == 0,
              "echo body changed");
    });

    s.run("transmit leaves other destinations and protocols alone", [&] {
        REQUIRE(!dev.empty());
        cap.drain();
        Bytes pkt = udp_segment(kLocal, "203.0.113.9", 7300, 7000, "other");
        CHECK_EQ(send_raw_ipv4(pkt), 0);
        Bytes f = cap.next(ETH_P_IP, IPPROTO_UDP);
        check_frame(f, "other destination", "203.0.113.9");
        // The whole IP packet at offset 14 must equal what was sent: only the Ethernet header is
        // rewritten.
        CHECK(f.size() >= 14 + pkt.size() && std::memcmp(&f[14], pkt.data(), pkt.size()) == 0,
              "packet changed");

        // A full-size IPv6 frame: MACs replaced, nothing else; 1500 bytes counted.
        Bytes payload(1500, 0x5a);
        uint8_t junk[6] = {0x0e, 1, 2, 3, 4, 5};
        Bytes frame = ether(junk, junk, ETH_P_IPV6, payload);
        uint64_t bytes = dev_stat(dev, "tx_bytes");
        CHECK_EQ(send_frame(dev, ETH_P_IPV6, frame), 0);
        Bytes g;
        // Up to 20 IPv6 frames are read until one of 1514 bytes shows, skipping other IPv6 traffic
        // on the wire.
        for (int i = 0; i < 20 && g.size() != 1514; ++i) g = cap.next(ETH_P_IPV6);
        REQUIRE(g.size() == 1514u, g.size());
        CHECK(std::memcmp(&g[0], kClientMac, 6) == 0 && std::memcmp(&g[6], kLinkMac, 6) == 0);
        CHECK(std::memcmp(&g[14], payload.data(), payload.size()) == 0);
        // The 1514-byte frame counts 1500 bytes, its length without the 14-byte Ethernet header.
        CHECK_EQ(dev_stat(dev, "tx_bytes") - bytes, 1500u);
    });

    s.run("a tap on the session device keeps its untranslated copy", [&] {
        REQUIRE(!dev.empty());
        Capture tap("", dev, ETH_P_ALL, true);
        cap.drain();
        Fd tx(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in to = sockaddr_of(kSessionAddr, 7000);
        sendto(tx.fd, "tapped", 6, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        check_frame(cap.next(ETH_P_IP, IPPROTO_UDP), "on the wire");
        Bytes t = tap.next(ETH_P_IP, IPPROTO_UDP);
        REQUIRE(t.size() >= 34);
        // Offset 30 is the IPv4 destination in the tapped copy (14 + 16); it must still be
        // kSessionAddr while the wire frame carries the client.
        CHECK_EQ(be32_at(&t[30]), ntohl(ipv4(kSessionAddr)), "the tap saw the translation");
    });

    s.run("a header being built keeps its link until it is done", [&] {
        REQUIRE(!dev.empty());
        // Links whose header builder takes 1.5 s.
        REQUIRE(load_module(env.squat, "family=0 slow_header_ms=1500") == 0);
        CHECK_EQ(ip("link add ks0 type kivo_slowhdr"), 0);
        ip("link set ks0 up");
        Result res = nl.send(Request(CMD_CREATE)
                                 .addr(ATTR_PEER_ADDR, "10.9.0.88")
                                 .u32(ATTR_IFINDEX, static_cast<uint32_t>(ifindex("ks0"))));
        REQUIRE(res.error == 0 && !res.replies.empty(), res.error);
        const uint32_t idx = res.replies[0].u32(ATTR_IFINDEX);
        ip("link set " + ifname(static_cast<int>(idx)) + " up");
        // Marks the kernel log so only messages from this run are searched below.
        kmsg_mark();
        int ready[2];
        REQUIRE(pipe(ready) == 0);
        pid_t child = fork();
        // The child writes one byte just before sending, so the parent starts its 100 ms wait when
        // the send begins and changes the link while the header is being built.
        if (child == 0) {
            (void)!write(ready[1], "", 1);
            send_datagram(idx, "hdr");
            _exit(0);
        }
        char byte;
        (void)!read(ready[0], &byte, 1);
        close(ready[0]);
        close(ready[1]);
        auto sent = std::chrono::steady_clock::now();
        // Meanwhile the link is replaced and the old one deleted.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The session moves to vk0 and ks0 is deleted while the child's header build on ks0 is
        // still running.
        CHECK_EQ(nl.send(Request(CMD_MODIFY)
                             .u32(ATTR_IFINDEX, idx)
                             .u32(ATTR_LINK_IFINDEX, static_cast<uint32_t>(ifindex("vk0"))))
                     .error,
                 0);
        CHECK_EQ(ip("link del ks0"), 0);
        waitpid(child, nullptr, 0);
        // More than 1.4 s since the send began shows the frame went through the slow builder of
        // ks0.
        CHECK(std::chrono::steady_clock::now() - sent > std::chrono::milliseconds(1400),
              "the header was not built on the slow link");
        std::string log = kmsg_since_mark();
        CHECK(log.find("freed while its header was built") == std::string::npos, log);
        CHECK_EQ(nl.send(Request(CMD_DELETE).u32(ATTR_IFINDEX, idx)).error, 0);
        CHECK_EQ(unload_module("kivo_squat"), 0);
    });

    s.run("transmit drops and counts: short frame, no client, no link", [&] {
        REQUIRE(!dev.empty());
        // A frame shorter than an Ethernet header.
        uint64_t drops = dev_stat(dev, "tx_dropped"), packets = dev_stat(dev, "tx_packets");
        // 10 bytes are shorter than the 14-byte Ethernet header: counted as a drop, not as a
        // packet.
        CHECK_EQ(send_frame(dev, ETH_P_IPV6, Bytes(10, 1)), 0);
        CHECK_EQ(dev_stat(dev, "tx_dropped"), drops + 1);
        CHECK_EQ(dev_stat(dev, "tx_packets"), packets);

        // A 60-byte frame: 14 header bytes and 46 payload bytes.
        Bytes frame = ether(kClientMac, kLinkMac, ETH_P_IPV6, Bytes(46, 0));
        struct Row {
            const char* what;
            bool peer, link;
            uint64_t packets;
        };
        // Without a client address the frame is a drop only; without a link it is counted both as
        // a drop and as a packet of 46 bytes.
        const Row rows[] = {{"no client address", false, true, 0}, {"no link", true, false, 1}};
        // Keep the stack's own IPv6 traffic off these devices: only our frame counts.
        sh("echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6");
        for (const auto& row : rows) {
            Request r(CMD_CREATE);
            if (row.peer) r.addr(ATTR_PEER_ADDR, "10.9.0.77");
            if (row.link) r.u32(ATTR_IFINDEX, static_cast<uint32_t>(ifindex("vk0")));
            Result res = nl.send(r);
            REQUIRE(res.error == 0 && !res.replies.empty(), row.what);
            uint32_t idx = res.replies[0].u32(ATTR_IFINDEX);
            std::string name = ifname(static_cast<int>(idx));
            ip("link set " + name + " up");
            CHECK_EQ(send_frame(name, ETH_P_IPV6, frame), 0, row.what);
            CHECK_EQ(dev_stat(name, "tx_dropped"), 1u, row.what);
            CHECK_EQ(dev_stat(name, "tx_packets"), row.packets, row.what);
            CHECK_EQ(dev_stat(name, "tx_bytes"), row.packets * 46, row.what);
            CHECK_EQ(nl.send(Request(CMD_DELETE).u32(ATTR_IFINDEX, idx)).error, 0, row.what);
        }
        sh("echo 0 > /proc/sys/net/ipv6/conf/default/disable_ipv6");
    });

    s.run("a link with a longer header: a VLAN that tags in its header builder", [&] {
        // Without VLAN offload below (dummy) the link builds 18 header bytes.
        REQUIRE(ip("link add link dummy0 name d0.7 type vlan id 7 reorder_hdr off") == 0);
        ip("link set d0.7 up");
        // Frames sent out of d0.7 are captured there, tag included.
        Capture tagged("", "d0.7", ETH_P_ALL, true);
        // Up with IPv6 on: address autoconfiguration sends at once.
        const uint32_t idx = routed_session(nl, "10.9.7.2", "198.51.100.70", "d0.7");
        REQUIRE(idx != 0);
        // Drops what address autoconfiguration sent while the session came up.
        tagged.drain();
        // The next frame with the tag and the inner type, or none.
        auto next_tagged = [&](uint16_t inner) {
            // Reads 802.1Q frames until one whose VLAN id, the low 12 bits at offset 14, is 7 and
            // whose inner type at offset 16 matches; an empty frame ends the search.
            for (Bytes f; !(f = tagged.next(ETH_P_8021Q)).empty();)
                if (f.size() >= 18 && (be16_at(&f[14]) & 0xfff) == 7 && be16_at(&f[16]) == inner)
                    return f;
            return Bytes{};
        };

        // 4 is the number of payload bytes sent.
        CHECK_EQ(send_datagram(idx, "vlan"), 4);
        Bytes f = next_tagged(ETH_P_802_EX1);
        // 22 bytes are the 18-byte tagged header plus the 4 payload bytes, which start at offset
        // 18.
        REQUIRE(f.size() >= 22, "no tagged frame from the packet socket");
        CHECK(std::memcmp(&f[0], kClientMac, 6) == 0, mac_text(&f[0]));
        CHECK(std::memcmp(&f[18], "vlan", 4) == 0);

        // The first ping to the client goes through the neighbour path, so the header builder tags
        // it too.
        sh("ping -c 1 -W 1 10.9.7.2 > /dev/null");
        CHECK(!next_tagged(ETH_P_IP).empty(), "no tagged ping");
        CHECK_EQ(nl.send(Request(CMD_DELETE).u32(ATTR_IFINDEX, idx)).error, 0);
        ip("link del d0.7");
    });

    s.run("links whose header room grows under a session still carry its frames", [&] {
        REQUIRE(load_tunnel_modules(env.module));
        struct Row {
            const char* what;
            const char* link;  // the session's link
            const char* peer;  // where its frames arrive: tagged ones only for a VLAN
            const char* client;
            const char* addr;
            std::vector<std::string> make;
            std::function<int()> grow;  // 0 when the link changed
            std::vector<std::string> remove;
        };
        const Row rows[] = {
            {"a bridge gains a port that needs head room",
             "br0",
             "vb1",
             "10.9.11.2",
             "198.51.100.111",
             {"link add br0 type bridge", "link add vb0 type veth peer name vb1",
              "link set vb0 master br0 up", "link set vb1 up", "link set br0 up"},
             [] {
                 // Adding a gretap port to the bridge makes the bridge need more head room than
                 // before.
                 return ip("link add gt0 type gretap local 10.8.0.1 remote 10.8.0.99") ||
                        ip("link set gt0 master br0 up");
             },
             {"link del gt0", "link del vb0", "link del br0"}},
            // Until then vv0 inserts the tags itself, and the VLAN's header
            // is as long as an Ethernet header.
            {"a VLAN's device stops tagging",
             "vv0.7",
             "vv1.7",
             "10.9.12.2",
             "198.51.100.112",
             {"link add vv0 type veth peer name vv1",
              "link add link vv0 name vv0.7 type vlan id 7 reorder_hdr off",
              "link add link vv1 name vv1.7 type vlan id 7", "link set vv0 up", "link set vv1 up",
              "link set vv0.7 up", "link set vv1.7 up"},
             [] { return tx_vlan_offload("vv0", false); },
             {"link del vv0"}},
        };
        for (const auto& row : rows) {
            for (const auto& c : row.make) CHECK_EQ(ip(c), 0, row.what, ": ", c);
            const uint32_t idx = routed_session(nl, row.client, row.addr, row.link);
            REQUIRE(idx != 0, row.what);
            const std::string name = ifname(static_cast<int>(idx));
            Capture peer("", row.peer);
            // How many frames to the client of the given type arrive, waiting
            // for one more than expected only briefly.
            auto arrivals = [&](uint16_t type, uint8_t proto, int expected) {
                int n = 0;
                // Waits up to 2000 ms per frame while fewer than expected came, then only 300 ms
                // for one more, so an extra frame would still be counted; only frames to the
                // client MAC count.
                for (Bytes f; !(f = peer.next(type, proto, n < expected ? 2000 : 300)).empty();)
                    n += std::memcmp(&f[0], kClientMac, 6) == 0;
                return n;
            };
            // 6 is the payload length of "before".
            CHECK_EQ(send_datagram(idx, "before"), 6, row.what);
            CHECK_EQ(arrivals(ETH_P_802_EX1, 0, 1), 1, row.what, ": before the change");

            CHECK_EQ(row.grow(), 0, row.what);
            // Drops are counted from after the change, so any drop below comes from the grown
            // header room.
            const uint64_t drops = dev_stat(name, "tx_dropped");
            // The first packet to the client: its neighbour is new, so the
            // session's header builder makes its header.
            sh("ping -c 1 -W 1 " + std::string(row.client) + " > /dev/null");
            CHECK_EQ(arrivals(ETH_P_IP, IPPROTO_ICMP, 1), 1, row.what, ": ping");
            int sent = 0;
            // Counts only the sends that took all 5 bytes of "after".
            for (int i = 0; i < 20; ++i) sent += send_datagram(idx, "after") == 5;
            CHECK_EQ(sent, 20, row.what);
            CHECK_EQ(arrivals(ETH_P_802_EX1, 0, 20), 20, row.what);
            // No frame was dropped for lack of header room.
            CHECK_EQ(dev_stat(name, "tx_dropped"), drops, row.what);

            CHECK_EQ(nl.send(Request(CMD_DELETE).u32(ATTR_IFINDEX, idx)).error, 0);
            for (const auto& c : row.remove) ip(c);
        }
    });

    s.run("stress: a session's frames and attached devices while links change underneath", [&] {
        REQUIRE(load_tunnel_modules(env.module));
        for (const char* c : {"link add br0 type bridge", "link add vb0 type veth peer name vb1",
                              "link set vb0 master br0 up", "link set vb1 up", "link set br0 up",
                              "link add vv0 type veth peer name vv1",
                              "link add link vv0 name vv0.7 type vlan id 7 reorder_hdr off",
                              "link set vv0 up", "link set vv1 up", "link set vv0.7 up"})
            CHECK_EQ(ip(c), 0, c);
        const uint32_t idx = routed_session(nl, "10.9.13.2", "198.51.100.113", "br0");
        REQUIRE(idx != 0);
        const std::string name = ifname(static_cast<int>(idx));
        ip("route add 10.9.14.0/24 dev " + name);
        const uint64_t drops = dev_stat(name, "tx_dropped");

        // Through the session's header builder: packet-socket sends of every
        // size, and the first packet to each of many neighbours. Meanwhile
        // frames arrive on a device that keeps coming back under index 600.
        // The traffic runs until the changes are done: stop's write end
        // closes then.
        int counts[2], stop[2];
        // counts carries the first child's tallies back; stop's read end reaches end of file, and
        // poll reports it, once every write end is closed.
        REQUIRE(pipe(counts) == 0 && pipe(stop) == 0);
        auto running = [&] {
            // A zero timeout makes this a check, not a wait: true while stop has nothing readable.
            pollfd p{stop[0], POLLIN, 0};
            return poll(&p, 1, 0) == 0;
        };
        std::vector<pid_t> children;
        children.push_back(fork());
        if (children.back() == 0) {
            // Each child closes its copy of the write end, or the parent's close could never end
            // the loops.
            close(stop[1]);
            int out[2] = {0, 0};  // sent, refused with EINVAL
            // Keeps going after the stop until at least 100 sends succeeded; payloads cycle from 1
            // to 1400 bytes.
            for (size_t i = 0; running() || out[0] < 100; ++i) {
                if (send_datagram(idx, std::string(i % 1400 + 1, 'x')) > 0)
                    ++out[0];
                else
                    out[1] += errno == EINVAL;
            }
            (void)!write(counts[1], out, sizeof(out));
            _exit(0);
        }
        children.push_back(fork());
        if (children.back() == 0) {
            close(stop[1]);
            int fd = socket(AF_INET, SOCK_DGRAM, 0);
            for (int i = 0; running(); ++i) {
                const std::string to = "10.9.14." + std::to_string(i % 250 + 1);
                sockaddr_in sa = sockaddr_of(to.c_str(), 9);
                sendto(fd, "n", 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
            }
            _exit(0);
        }
        children.push_back(fork());
        if (children.back() == 0) {
            // Broadcast frames out of vr9 reach vr8, the device with index 600 whenever it exists;
            // sends while vr9 is absent simply fail.
            const uint8_t all[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
            const Bytes f = ether(all, kStrangerMac, ETH_P_IP,
                                  udp_segment("172.31.250.2", kLocal, 6000, 9, "600"));
            close(stop[1]);
            while (running()) send_frame("vr9", ETH_P_IP, f);
            _exit(0);
        }

        // Case 3 runs at i = 3, 8, 13, 18, so i / 5 % 3 gives 0, 1, 2, 0: vv0.7, vk0, br0, vv0.7.
        const uint32_t links[] = {static_cast<uint32_t>(ifindex("vv0.7")),
                                  static_cast<uint32_t>(ifindex("vk0")),
                                  static_cast<uint32_t>(ifindex("br0"))};
        auto add600 = [&] {
            return nl.send(Request(CMD_ADD_IF).u32(ATTR_IFINDEX, 600).u8(ATTR_MODE, 3)).error;
        };
        int failures = 0;
        for (int i = 0; i < 20; ++i) {
            // Each cycle of five adds gt0 to the bridge, switches VLAN offload on vv0, deletes
            // gt0, moves the session's link, and recreates index 600.
            switch (i % 5) {
                case 0:
                    failures += ip("link add gt0 type gretap local 10.8.0.1 remote 10.8.0.99") ||
                                ip("link set gt0 master br0 up");
                    break;
                case 1:
                    // i = 1 and 11 switch offload off, i = 6 and 16 switch it on.
                    failures += tx_vlan_offload("vv0", i % 10 != 1) != 0;
                    break;
                case 2:
                    failures += ip("link del gt0") != 0;
                    break;
                case 3:
                    failures += nl.send(Request(CMD_MODIFY)
                                            .u32(ATTR_IFINDEX, idx)
                                            .u32(ATTR_LINK_IFINDEX, links[i / 5 % 3]))
                                    .error != 0;
                    break;
                case 4:
                    // Every other time delete-interface takes it off and it
                    // attaches again; either way it is deleted attached, and
                    // its entry stays with the index.
                    failures += ip("link add vr8 index 600 type veth peer name vr9") ||
                                ip("link set vr8 up") || ip("link set vr9 up");
                    failures += add600() != 0;
                    // True for i = 9 and 19, the second and fourth pass through case 4.
                    if (i / 5 % 2) {
                        failures += nl.send(Request(CMD_DEL_IF).u32(ATTR_IFINDEX, 600)).error != 0;
                        failures += add600() != 0;
                    }
                    failures += ip("link del vr8") != 0;
                    break;
            }
        }
        // Closing the last write end signals all children to stop.
        close(stop[1]);
        for (pid_t child : children) waitpid(child, nullptr, 0);
        close(stop[0]);
        int out[2] = {0, 0};
        (void)!read(counts[0], out, sizeof(out));
        close(counts[0]);
        close(counts[1]);
        std::cout << "#   " << out[0] << " packet-socket sends during the changes" << std::endl;
        CHECK_EQ(failures, 0);
        // The first child loops until at least 100 sends succeeded, so fewer than 100 means it
        // never finished its loop.
        CHECK(out[0] >= 100, out[0]);
        CHECK_EQ(out[1], 0, "packet-socket sends refused");
        CHECK_EQ(dev_stat(name, "tx_dropped"), drops);

        CHECK_EQ(nl.send(Request(CMD_DELETE).u32(ATTR_IFINDEX, idx)).error, 0);
        // Index 0xffffffff removes every attached entry, the one left for index 600 included.
        CHECK_EQ(nl.send(Request(CMD_DEL_IF).u32(ATTR_IFINDEX, 0xffffffff)).error, 0);
        // Nothing holds the links any more: each goes at once.
        ip("link del gt0 2> /dev/null");
        // The timeout fails any deletion that waits for a reference still held.
        for (const char* d : {"vb0", "br0", "vv0"})
            CHECK_EQ(sh(std::string("timeout 10 /iproute/ip link del ") + d), 0, d);
        unload_tunnel_modules();
    });

    s.run("a link that left the namespace or is being deleted takes no frames", [&] {
        ip("link add vm0 type veth peer name vm1");
        ip("link set vm0 up");
        ip("link set vm1 up");
        const uint32_t idx = routed_session(nl, "10.9.8.2", "198.51.100.80", "vm0");
        REQUIRE(idx != 0);
        const std::string name = ifname(static_cast<int>(idx));
        Fd tx(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in to = sockaddr_of("10.9.8.2", 9);
        auto send5 = [&] {
            for (int i = 0; i < 5; ++i)
                sendto(tx.fd, "away", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        };
        Capture peer("", "vm1", ETH_P_IP);
        send5();
        // Before the move, frames of the session reach the link's peer.
        CHECK(!peer.next(ETH_P_IP, IPPROTO_UDP).empty(), "nothing sent while at home");

        ip("netns add mv");
        ip("link set vm0 netns mv");
        // Only frames of the session may count: the link's own IPv6 stays off.
        in_netns("mv", [] { write_file("/proc/sys/net/ipv6/conf/vm0/disable_ipv6", "1"); });
        ip("-n mv link set vm0 up");
        // The moved link's transmit count is read inside mv, where the device now lives.
        auto link_tx = [] {
            uint64_t packets = 0;
            in_netns("mv", [&] { packets = proc_net_dev("vm0", kTxPackets); });
            return packets;
        };
        const uint64_t sent = link_tx(), drops = dev_stat(name, "tx_dropped");
        peer.drain();
        send5();
        // All five frames of the session are dropped while its link sits in another namespace.
        CHECK(wait_stat(name, "tx_dropped", drops + 5) >= drops + 5);
        CHECK(peer.next(ETH_P_IP, IPPROTO_UDP, 500).empty(), "a frame crossed namespaces");
        CHECK_EQ(link_tx(), sent, "the moved link sent");

        // Back home it serves again, until its deletion starts: that waits
        // for the session, and meanwhile nothing is queued to it.
        ip("-n mv link set vm0 netns 1");
        ip("link set vm0 up");
        send5();
        CHECK(!peer.next(ETH_P_IP, IPPROTO_UDP).empty(), "nothing sent back home");
        kmsg_mark();
        // Deletion blocks while the session still holds the link, so it runs on its own thread.
        std::thread del([] { sh("/iproute/ip link del vm0"); });
        // Its deletion has started once it is gone from sysfs: then it waits.
        for (int waited = 0; waited < 10000 && exists("/sys/class/net/vm0"); waited += 50)
            usleep(50000);
        CHECK(!exists("/sys/class/net/vm0"), "deletion not started");
        const uint64_t before = dev_stat(name, "tx_dropped");
        send5();
        CHECK(wait_stat(name, "tx_dropped", before + 5) >= before + 5, "while being deleted");
        std::string log = kmsg_since_mark();
        // The kernel log since the mark must hold no message naming a TX queue from these sends.
        CHECK(log.find("TX queue") == std::string::npos, log);
        // Deleting the session lets the waiting link deletion finish, so the join returns.
        CHECK_EQ(nl.send(Request(CMD_DELETE).u32(ATTR_IFINDEX, idx)).error, 0);
        del.join();
        CHECK(!exists("/sys/class/net/vm0"));
        ip("netns del mv");
    });

    s.run("delete while traffic flows", [&] {
        REQUIRE(!dev.empty());
        // The child sends to the session address for 2 s without blocking, so traffic is still
        // flowing when the session is deleted.
        pid_t child = fork();
        if (child == 0) {
            int fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in to = sockaddr_of(kSessionAddr, 7000);
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (std::chrono::steady_clock::now() < until)
                sendto(fd, "flood", 5, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            _exit(0);
        }
        uint64_t before = dev_stat(dev, "tx_packets");
        // At least 10 packets must pass before the delete, showing traffic is flowing through the
        // session.
        CHECK(wait_stat(dev, "tx_packets", before + 10, 2000) >= before + 10,
              "no traffic through the session");
        CHECK_EQ(nl.send(Request(CMD_DELETE).u32(ATTR_IFINDEX, index)).error, 0);
        // The session device is gone from sysfs as soon as the delete returns, traffic or not.
        CHECK(!exists("/sys/class/net/" + dev));
        waitpid(child, nullptr, 0);
    });
}

}  // namespace kivo_test
