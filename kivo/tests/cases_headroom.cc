// A session whose link needs more header room than when the session was
// made: which frames the header builder may give a new head, and the room
// that frames allocated afterwards carry. Runs on a guest of its own, with
// both builds of the module.
#include <arpa/inet.h>
#include <net/ethernet.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <sstream>

#include "cases.h"
#include "genl_client.h"
#include "guest_util.h"
#include "packet.h"
#include "wire.h"

namespace kivo_test {

namespace {

constexpr int kFrames = 10000;

// A session without an address (so that the kernel may send ARP on it) on
// the bridge br0, whose port vb0 leads to vb1, made while the bridge needs no
// more room than an Ethernet header. The bridge has learnt the client's MAC
// on vb0, so it floods none of the session's frames. IPv6 stays off on the
// session device: only the case's own frames reach its header builder.
class BridgeSession {
public:
    explicit BridgeSession(GenlSocket& nl) : nl_(nl) {
        for (const char* c : {"link add br0 type bridge", "link add vb0 type veth peer name vb1",
                              "link set vb0 master br0 up", "link set vb1 up", "link set br0 up"})
            CHECK_EQ(ip(c), 0, c);
        const uint8_t all[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        CHECK_EQ(send_frame("vb1", ETH_P_IP,
                            ether(all, kClientMac, ETH_P_IP,
                                  udp_segment("10.9.21.2", "10.9.21.255", 9, 9, "learn"))),
                 0);
        Result made = nl.send(Request(CMD_CREATE)
                                  .addr(ATTR_PEER_ADDR, "10.9.21.2")
                                  .u32(ATTR_IFINDEX, static_cast<uint32_t>(ifindex("br0")))
                                  .put(ATTR_HWADDR, kClientMac, 6));
        REQUIRE(made.error == 0 && !made.replies.empty(), made.error);
        index = made.replies[0].u32(ATTR_IFINDEX);
        name = ifname(static_cast<int>(index));
        write_file("/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6", "1");
        // A gratuitous ARP request each time it comes up.
        write_file("/proc/sys/net/ipv4/conf/" + name + "/arp_notify", "1");
        CHECK_EQ(ip("addr add 10.9.21.1/24 dev " + name), 0);
        CHECK_EQ(ip("link set " + name + " up"), 0);
    }
    ~BridgeSession() {
        if (index) CHECK_EQ(nl_.send(Request(CMD_DELETE).u32(ATTR_IFINDEX, index)).error, 0);
        for (const char* d : {"gt0", "vb0", "br0"}) ip(std::string("link del ") + d);
    }
    BridgeSession(const BridgeSession&) = delete;
    BridgeSession& operator=(const BridgeSession&) = delete;

    // The bridge gains a port whose encapsulation needs head room.
    void grow() {
        REQUIRE(ip("link add gt0 type gretap local 10.8.0.1 remote 10.8.0.99") == 0 &&
                ip("link set gt0 master br0 up") == 0);
    }

    uint32_t index = 0;
    std::string name;

private:
    GenlSocket& nl_;
};

// Calls of pskb_expand_head() anywhere in the kernel, counted by a kprobe
// event.
class HeadReallocations {
public:
    HeadReallocations() {
        if (!exists(kTracing + "kprobe_events")) sh("mount -t tracefs nodev " + kTracing);
        write_file(kTracing + "kprobe_events", "p:" + kEvent + " pskb_expand_head\n");
        write_file(kTracing + "events/kprobes/" + kEvent + "/enable", "1");
    }
    ~HeadReallocations() {
        write_file(kTracing + "events/kprobes/" + kEvent + "/enable", "0");
        write_file(kTracing + "kprobe_events", "");
    }
    HeadReallocations(const HeadReallocations&) = delete;
    HeadReallocations& operator=(const HeadReallocations&) = delete;

    // The hits so far; -1 when the probe is not in place.
    long long count() const {
        std::istringstream in(read_file(kTracing + "kprobe_profile"));
        std::string event;
        long long hits = 0, missed = 0;
        while (in >> event >> hits >> missed)
            if (event == kEvent) return hits;
        return -1;
    }

private:
    inline static const std::string kTracing = "/sys/kernel/tracing/";
    inline static const std::string kEvent = "kivo_expand";
};

// Sends kFrames packet-socket frames through the session; how many were
// taken whole.
int send_frames(uint32_t index) {
    DatagramSender tx(index);
    const std::string text(1000, 'r');
    int sent = 0;
    for (int i = 0; i < kFrames; ++i) sent += tx.send(text) == static_cast<ssize_t>(text.size());
    return sent;
}

}  // namespace

void headroom_run(const Env& env) {
    auto& s = suite();
    wire_setup();
    s.run("load the tunnel modules", [&] { REQUIRE(load_tunnel_modules(env.module)); });

    // Made by the kernel's arp_create(), which writes the request's body
    // through a pointer taken before it calls the header builder, up to the
    // fixed builds of these kernels.
    s.run(
        "after the link's room grew the kernel's ARP requests leave, but the first one only where "
        "its head may move",
        [&] {
            struct Row {
                const char* build;
                const std::string& module;
                int dropped;  // of the first requests after the growth
            };
            const Row rows[] = {{"as for kernels before the fix", env.pinned, 1},
                                {"for this kernel, a fixed build", env.module, 0}};
            for (const auto& row : rows) {
                REQUIRE(load_module(row.module) == 0, row.build);
                {
                    GenlSocket nl;
                    REQUIRE(nl.resolve("KiVo"), row.build);
                    BridgeSession b(nl);
                    b.grow();
                    Capture peer("", "vb1", ETH_P_ARP);
                    const uint64_t drops = dev_stat(b.name, "tx_dropped");
                    // A gratuitous request each time up, to the client's MAC
                    // for the session's address: its body is where it left.
                    std::string expected, arrived;
                    for (int i = 0; i < 4; ++i) {
                        const bool leaves = i >= row.dropped;
                        ip("link set " + b.name + " down");
                        ip("link set " + b.name + " up");
                        Bytes f = peer.next(ETH_P_ARP, 0, leaves ? 2000 : 300);
                        const bool ok = f.size() >= 42 && std::memcmp(&f[0], kClientMac, 6) == 0 &&
                                        be32_at(&f[28]) == ntohl(ipv4("10.9.21.1")) &&
                                        be32_at(&f[38]) == ntohl(ipv4("10.9.21.1"));
                        expected += leaves ? "left " : "none ";
                        arrived += ok ? "left " : f.empty() ? "none " : "bad ";
                    }
                    CHECK_EQ(arrived, expected, row.build);
                    CHECK_EQ(dev_stat(b.name, "tx_dropped") - drops,
                             static_cast<uint64_t>(row.dropped), row.build);
                }
                CHECK_EQ(unload_module("kivo"), 0, row.build);
            }
        });

    s.run(
        "after the link's room grew, frames made later carry it: 10,000 frames cost at most 100 "
        "head reallocations, not one each",
        [&] {
            REQUIRE(load_module(env.module) == 0);
            {
                GenlSocket nl;
                REQUIRE(nl.resolve("KiVo"));
                BridgeSession b(nl);
                b.grow();
                HeadReallocations reallocs;
                const uint64_t drops = dev_stat(b.name, "tx_dropped");
                const uint64_t arrivals = dev_stat("vb1", "rx_packets");
                const long long before = reallocs.count();
                REQUIRE(before >= 0, "no kprobe on pskb_expand_head");
                CHECK_EQ(send_frames(b.index), kFrames);
                const long long n = reallocs.count() - before;
                std::cout << "#   " << n << " head reallocations for " << kFrames << " frames"
                          << std::endl;
                // The first frame came short; frames of other work in the
                // guest may add a few.
                CHECK(n >= 1 && n <= 100, n);
                CHECK_EQ(dev_stat(b.name, "tx_dropped"), drops);
                CHECK(wait_stat("vb1", "rx_packets", arrivals + kFrames) >= arrivals + kFrames);
            }
            CHECK_EQ(unload_module("kivo"), 0);
        });
    s.run("unload the tunnel modules", [] { unload_tunnel_modules(); });
}

// Rounds alternate between a session whose link just grew and one that
// modify has given the link's room, so that a busy host weighs on both alike.
void headroom_bench(const Env& env) {
    suite().run("packet-socket sends per second through a session whose link's room grew", [&] {
        wire_setup();
        REQUIRE(load_tunnel_modules(env.module));
        REQUIRE(load_module(env.module) == 0);
        {
            GenlSocket nl;
            REQUIRE(nl.resolve("KiVo"));
            BridgeSession b(nl);
            auto take_room = [&] {
                CHECK_EQ(nl.send(Request(CMD_MODIFY)
                                     .u32(ATTR_IFINDEX, b.index)
                                     .u32(ATTR_LINK_IFINDEX, static_cast<uint32_t>(ifindex("br0")))
                                     .put(ATTR_HWADDR, kClientMac, 6))
                             .error,
                         0);
            };
            auto rate = [&] {
                const auto start = std::chrono::steady_clock::now();
                CHECK_EQ(send_frames(b.index), kFrames);
                const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
                return static_cast<long>(kFrames / took.count());
            };
            std::string grown, taken;
            for (int round = 0; round < 5; ++round) {
                ip("link del gt0 2> /dev/null");
                take_room();
                b.grow();
                grown.append(" ").append(std::to_string(rate()));
                take_room();
                taken.append(" ").append(std::to_string(rate()));
            }
            std::cout << "#   sends per second, rounds of " << kFrames
                      << " frames: after the growth" << grown << "; after modify" << taken
                      << std::endl;
        }
        CHECK_EQ(unload_module("kivo"), 0);
        unload_tunnel_modules();
    });
}

}  // namespace kivo_test
