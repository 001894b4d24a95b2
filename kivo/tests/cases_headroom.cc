// A session whose link needs more header room than when the session was
// made: which frames the header builder may give a new head, and the room
// that frames allocated afterwards carry. Runs on a guest of its own, with
// both builds of the module.
#include <arpa/inet.h>
#include <dirent.h>
#include <linux/if_pppox.h>
#include <net/ethernet.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <sstream>
#include <utility>
#include <vector>

#include "cases.h"
#include "genl_client.h"
#include "guest_util.h"
#include "packet.h"
#include "wire.h"

namespace kivo_test {

namespace {

constexpr int kFrames = 10000;
constexpr int kPppoeFrames = 20;

// How a link's room grows under a session made while the link needed no more
// than an Ethernet header.
enum class Growth {
    // The bridge br0 (port vb0, peer vb1) gains a gretap port: the room below
    // the link grows, while its own header stays 14 bytes. The bridge has
    // learnt the client's MAC on vb0, so it floods none of the session's
    // frames; its VLAN tag insertion is off, which the session copies, so a
    // VLAN on the session tags in its header builder.
    kBelow,
    // The device vv0 under the VLAN vv0.7 (peer vv1.7 on vv1) stops
    // inserting tags: the link's own header grows to 18 bytes.
    kOwnHeader,
};

// A session without an address (so that the kernel may send ARP on it) on a
// link whose room grows later. IPv6 stays off on the session device: only
// the case's own frames reach its header builder.
class GrowingLink {
public:
    // Unlinked, the session is made without its link, which take_room()
    // gives it.
    GrowingLink(GenlSocket& nl, Growth growth, bool linked = true) : nl_(nl), growth_(growth) {
        if (growth == Growth::kBelow) {
            for (const char* c :
                 {"link add br0 type bridge", "link add vb0 type veth peer name vb1",
                  "link set vb0 master br0 up", "link set vb1 up", "link set br0 up"})
                CHECK_EQ(ip(c), 0, c);
            CHECK_EQ(tx_vlan_offload("br0", false), 0);
            const uint8_t all[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
            CHECK_EQ(send_frame("vb1", ETH_P_IP,
                                ether(all, kClientMac, ETH_P_IP,
                                      udp_segment("10.9.21.2", "10.9.21.255", 9, 9, "learn"))),
                     0);
            link = "br0";
            peer = "vb1";
        } else {
            for (const char* c : {"link add vv0 type veth peer name vv1",
                                  "link add link vv0 name vv0.7 type vlan id 7 reorder_hdr off",
                                  "link add link vv1 name vv1.7 type vlan id 7", "link set vv0 up",
                                  "link set vv1 up", "link set vv0.7 up", "link set vv1.7 up"})
                CHECK_EQ(ip(c), 0, c);
            link = "vv0.7";
            peer = "vv1.7";
        }
        Request create(CMD_CREATE);
        create.addr(ATTR_PEER_ADDR, "10.9.21.2").put(ATTR_HWADDR, kClientMac, 6);
        if (linked) create.u32(ATTR_IFINDEX, static_cast<uint32_t>(ifindex(link)));
        Result made = nl.send(create);
        REQUIRE(made.error == 0 && !made.replies.empty(), made.error);
        index = made.replies[0].u32(ATTR_IFINDEX);
        name = ifname(static_cast<int>(index));
        write_file("/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6", "1");
        // A gratuitous ARP request each time it comes up.
        write_file("/proc/sys/net/ipv4/conf/" + name + "/arp_notify", "1");
        CHECK_EQ(ip("addr add " + std::string(kAddr) + "/24 dev " + name), 0);
        CHECK_EQ(ip("link set " + name + " up"), 0);
    }
    ~GrowingLink() {
        if (index) CHECK_EQ(nl_.send(Request(CMD_DELETE).u32(ATTR_IFINDEX, index)).error, 0);
        for (const char* d : {"gt0", "vb0", "br0", "vv0"})
            ip(std::string("link del ") + d + " 2> /dev/null");
    }
    GrowingLink(const GrowingLink&) = delete;
    GrowingLink& operator=(const GrowingLink&) = delete;

    void grow() {
        if (growth_ == Growth::kBelow)
            REQUIRE(ip("link add gt0 type gretap local 10.8.0.1 remote 10.8.0.99") == 0 &&
                    ip("link set gt0 master br0 up") == 0);
        else
            REQUIRE(tx_vlan_offload("vv0", false) == 0);
    }
    // The session takes the link's present room, as modify gives it.
    void take_room() {
        CHECK_EQ(nl_.send(Request(CMD_MODIFY)
                              .u32(ATTR_IFINDEX, index)
                              .u32(ATTR_LINK_IFINDEX, static_cast<uint32_t>(ifindex(link)))
                              .put(ATTR_HWADDR, kClientMac, 6))
                     .error,
                 0);
    }
    // The link back to its first room, the session given it, and the growth
    // again: the session's next frame is made before it could ask for more.
    void regrow() {
        if (growth_ == Growth::kBelow)
            ip("link del gt0");
        else
            CHECK_EQ(tx_vlan_offload("vv0", true), 0);
        take_room();
        grow();
    }

    static constexpr const char* kAddr = "10.9.21.1";
    uint32_t index = 0;
    std::string name;
    std::string link;
    std::string peer;  // where the session's frames arrive

private:
    GenlSocket& nl_;
    Growth growth_;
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

// A device that frames leave through: the session, or a VLAN on it.
struct Sender {
    std::string dev;
    const char* addr;
    uint16_t pppoe_sid;
    Capture& peer;  // where its frames arrive, untagged
};

// What arrived of the frames sent: whole ones, others, and the first other
// one's leading bytes.
struct Tally {
    int whole = 0, bad = 0;
    std::string first_bad;
    void add(bool ok, const Bytes& f) {
        if (ok) {
            ++whole;
        } else if (bad++ == 0) {
            std::ostringstream hex;
            for (size_t i = 0; i < f.size() && i < 24; ++i)
                hex << std::hex << (f[i] < 16 ? "0" : "") << static_cast<int>(f[i]);
            first_bad = hex.str();
        }
    }
};

std::string pppoe_payload(uint16_t sid, int i) {
    std::string p = "session " + std::to_string(sid) + " frame " + std::to_string(i) + " ";
    p.resize(80, '.');
    return p;
}

// Writes n frames on a PPPoE socket of the given session on dev, to the
// client's MAC, without privileges; how many were taken, or -errno.
int pppoe_write(const std::string& dev, uint16_t sid, int n) {
    return unprivileged([&] {
        Fd s(socket(AF_PPPOX, SOCK_STREAM | SOCK_CLOEXEC, PX_PROTO_OE));
        if (s.fd < 0) return -errno;
        sockaddr_pppox to{};
        to.sa_family = AF_PPPOX;
        to.sa_protocol = PX_PROTO_OE;
        to.sa_addr.pppoe.sid = htons(sid);
        std::memcpy(to.sa_addr.pppoe.remote, kClientMac, 6);
        dev.copy(to.sa_addr.pppoe.dev, sizeof(to.sa_addr.pppoe.dev) - 1);
        // The structure is packed: handed over from aligned storage.
        sockaddr_storage addr{};
        std::memcpy(&addr, &to, sizeof(to));
        if (connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(to)) < 0) return -errno;
        int taken = 0;
        for (int i = 0; i < n; ++i) {
            const std::string p = pppoe_payload(sid, i);
            taken += write(s.fd, p.data(), p.size()) == static_cast<ssize_t>(p.size());
        }
        return taken;
    });
}

// Every frame to the client's MAC that arrives counts, whatever its type:
// whole when it is a PPPoE frame, under any VLAN tags, whose header and
// payload are those of one of the n frames written, each once.
Tally pppoe_arrivals(const Sender& from, int n) {
    Tally t;
    std::vector<bool> seen(static_cast<size_t>(n));
    for (Bytes f; !(f = from.peer.next(ETH_P_ALL, 0, t.whole + t.bad < n ? 2000 : 300)).empty();) {
        if (std::memcmp(&f[0], kClientMac, 6) != 0) continue;
        Bytes inner = f;
        while (inner.size() >= 18 && be16_at(&inner[12]) == ETH_P_8021Q)
            inner.erase(inner.begin() + 12, inner.begin() + 16);
        bool ok = inner.size() >= 20 && be16_at(&inner[12]) == ETH_P_PPP_SES && inner[14] == 0x11 &&
                  inner[15] == 0 && be16_at(&inner[16]) == from.pppoe_sid;
        if (ok) {
            const std::string body(inner.begin() + 20, inner.end());
            int i = 0;
            while (i < n &&
                   (seen[static_cast<size_t>(i)] || body != pppoe_payload(from.pppoe_sid, i)))
                ++i;
            ok = i < n && be16_at(&inner[18]) == body.size();
            if (ok) seen[static_cast<size_t>(i)] = true;
        }
        t.add(ok, f);
    }
    return t;
}

// ARP frames from the sender's address that arrive, whole when they are
// requests to the client's MAC whose target passes test(target).
Tally arp_arrivals(const Sender& from, int n, const std::function<bool(uint32_t)>& test) {
    Tally t;
    for (Bytes f; !(f = from.peer.next(ETH_P_ARP, 0, t.whole + t.bad < n ? 2000 : 300)).empty();)
        t.add(f.size() >= 42 && std::memcmp(&f[0], kClientMac, 6) == 0 && be16_at(&f[20]) == 1 &&
                  be32_at(&f[28]) == ntohl(ipv4(from.addr)) && test(be32_at(&f[38])),
              f);
    return t;
}

// Has every slab cache checked now; a fault found goes to the kernel log.
int validate_slabs() {
    int n = 0;
    const std::string root = "/sys/kernel/slab/";
    if (DIR* d = opendir(root.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_type == DT_DIR && e->d_name[0] != '.' &&
                exists(root + e->d_name + "/validate")) {
                write_file(root + e->d_name + "/validate", "1");
                ++n;
            }
        closedir(d);
    }
    return n;
}

// Lines of the kernel log that report a fault in a slab object.
int slab_reports(const std::string& log, std::string* first) {
    int n = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find("BUG ") != std::string::npos ||
            line.find("Poison overwritten") != std::string::npos ||
            line.find("Object corrupt") != std::string::npos) {
            if (n++ == 0) *first = line;
        }
    return n;
}

}  // namespace

void headroom_run(const Env& env) {
    auto& s = suite();
    wire_setup();
    s.run("load the tunnel and PPPoE modules", [&] {
        REQUIRE(load_tunnel_modules(env.module));
        const std::string lib = env.module.substr(0, env.module.rfind('/') + 1);
        for (const char* m : {"slhc", "ppp_generic", "pppox", "pppoe"})
            REQUIRE(load_module(lib + m + ".ko") == 0, m);
    });

    // Made by the kernel's arp_create(), which writes the request's body
    // through a pointer taken before it calls the header builder, up to the
    // fixed builds of these kernels. The link's own header grows, so on 6.12
    // the first request lacks room for it. Debian's 6.1 made the session's
    // frames with room for the VLAN's tag already (neither a drop nor a new
    // head was seen there), so no request is short there.
    s.run(
        "after the link's header grew the kernel's ARP requests leave, but the first one only "
        "where its head may move",
        [&] {
            utsname u{};
            uname(&u);
            const int short_ones = std::string(u.release).rfind("6.1.", 0) == 0 ? 0 : 1;
            struct Row {
                const char* build;
                const std::string& module;
                int dropped;  // of the first requests after the growth
            };
            const Row rows[] = {{"as for kernels before the fix", env.pinned, short_ones},
                                {"for this kernel, a fixed build", env.module, 0}};
            for (const auto& row : rows) {
                REQUIRE(load_module(row.module) == 0, row.build);
                {
                    GenlSocket nl;
                    REQUIRE(nl.resolve("KiVo"), row.build);
                    GrowingLink b(nl, Growth::kOwnHeader);
                    b.grow();
                    Capture peer("", b.peer, ETH_P_ARP);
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
                                        be32_at(&f[28]) == ntohl(ipv4(b.kAddr)) &&
                                        be32_at(&f[38]) == ntohl(ipv4(b.kAddr));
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

    // The bridge floods the frames to its tunnel port alone, whose transmit
    // makes the room for its encapsulation when a frame lacks it.
    s.run(
        "after the room below the link grew, frames made later carry it: 10,000 frames cost at "
        "most 100 head reallocations, not one each",
        [&] {
            REQUIRE(load_module(env.module) == 0);
            {
                GenlSocket nl;
                REQUIRE(nl.resolve("KiVo"));
                GrowingLink b(nl, Growth::kBelow);
                b.grow();
                REQUIRE(ip("link set vb0 nomaster") == 0);
                HeadReallocations reallocs;
                const uint64_t drops = dev_stat(b.name, "tx_dropped");
                const uint64_t carried = dev_stat("gt0", "tx_packets");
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
                CHECK(wait_stat("gt0", "tx_packets", carried + kFrames) >= carried + kFrames);
            }
            CHECK_EQ(unload_module("kivo"), 0);
        });

    // The kernel's PPPoE code (pppoe_sendmsg) writes the session header
    // through a pointer taken before the header builder on the 6.12 builds
    // here; a VLAN stacked on the session calls the session's builder with
    // its tag's type. The run boots with slab debugging, so memory written
    // after it was freed shows as a report.
    s.run(
        "after the room below the link grew, PPPoE and ARP frames on the session and through a "
        "VLAN that tags on it arrive whole, none dropped, no slab report",
        [&] {
            CHECK_EQ(read_file("/sys/kernel/slab/skbuff_head_cache/poison"), "1\n",
                     "booted without slab poisoning");
            kmsg_mark();
            const std::pair<const char*, const std::string&> builds[] = {
                {"normal build", env.module}, {"built with KIVO_HEAD_PINNED=y", env.pinned}};
            for (const auto& [build, module] : builds) {
                REQUIRE(load_module(module) == 0, build);
                {
                    GenlSocket nl;
                    REQUIRE(nl.resolve("KiVo"), build);
                    GrowingLink b(nl, Growth::kBelow);
                    // A VLAN on the session that tags in its header
                    // builder, and its peer.
                    const std::string vlan = "kv5";
                    const std::pair<std::string, std::string> vlans[] = {
                        {vlan, "link add link " + b.name + " name " + vlan +
                                   " type vlan id 5 reorder_hdr off"},
                        {"vb1.5", "link add link vb1 name vb1.5 type vlan id 5"}};
                    for (const auto& [dev, make] : vlans) {
                        CHECK_EQ(ip(make), 0, make);
                        write_file("/proc/sys/net/ipv6/conf/" + dev + "/disable_ipv6", "1");
                        CHECK_EQ(ip("link set " + dev + " up"), 0, dev);
                    }
                    CHECK_EQ(ip("addr add 10.9.25.1/24 dev " + vlan), 0);
                    Capture on_link("", b.peer), on_vlan("", "vb1.5");
                    const Sender senders[] = {{b.name, b.kAddr, 0x21, on_link},
                                              {vlan, "10.9.25.1", 0x25, on_vlan}};
                    b.grow();

                    struct Kind {
                        const char* what;
                        int frames;
                        std::function<int(const Sender&)> send;  // frames taken
                        std::function<Tally(const Sender&, int)> arrivals;
                    };
                    const Kind kinds[] = {
                        {"PPPoE (unprivileged writer)", 20,
                         [](const Sender& from) {
                             return pppoe_write(from.dev, from.pppoe_sid, 20);
                         },
                         pppoe_arrivals},
                        {"kernel-built ARP (arp_notify when up)", 4,
                         [](const Sender& from) {
                             write_file("/proc/sys/net/ipv4/conf/" + from.dev + "/arp_notify", "1");
                             for (int i = 0; i < 4; ++i) {
                                 ip("link set " + from.dev + " down");
                                 ip("link set " + from.dev + " up");
                             }
                             return 4;
                         },
                         [](const Sender& from, int n) {
                             const uint32_t self = ntohl(ipv4(from.addr));
                             return arp_arrivals(from, n, [&](uint32_t t) { return t == self; });
                         }},
                        {"packet-socket ARP", 4,
                         [](const Sender& from) {
                             DatagramSender tx(static_cast<uint32_t>(ifindex(from.dev)), ETH_P_ARP);
                             int taken = 0;
                             for (int i = 0; i < 4; ++i) {
                                 const std::string target = "10.9.9." + std::to_string(100 + i);
                                 const Bytes f = arp_request(kClientMac, from.addr, target.c_str());
                                 taken += tx.send(std::string(f.begin() + 14, f.end())) == 28;
                             }
                             return taken;
                         },
                         [](const Sender& from, int n) {
                             return arp_arrivals(from, n, [](uint32_t t) {
                                 return t >= ntohl(ipv4("10.9.9.100")) &&
                                        t < ntohl(ipv4("10.9.9.104"));
                             });
                         }},
                    };
                    for (const auto& kind : kinds)
                        for (const auto& from : senders) {
                            // Each kind's first frame on the session is the
                            // first one after the growth.
                            b.regrow();
                            on_link.drain();
                            on_vlan.drain();
                            const uint64_t drops = dev_stat(b.name, "tx_dropped");
                            const int taken = kind.send(from);
                            const Tally got = kind.arrivals(from, kind.frames);
                            const uint64_t dropped = dev_stat(b.name, "tx_dropped") - drops;
                            std::cout << "#   " << build << ", " << kind.what << " on " << from.dev
                                      << ": " << taken << " taken, " << got.whole << " whole, "
                                      << got.bad << " bad"
                                      << (got.bad ? " (" + got.first_bad + ")" : "") << ", "
                                      << dropped << " dropped" << std::endl;
                            CHECK_EQ(taken, kind.frames, build, kind.what, from.dev);
                            CHECK_EQ(got.whole, kind.frames, build, kind.what, from.dev);
                            CHECK_EQ(got.bad, 0, build, kind.what, from.dev, got.first_bad);
                            CHECK_EQ(dropped, 0u, build, kind.what, from.dev);
                        }
                }
                CHECK_EQ(unload_module("kivo"), 0, build);
            }
            const int caches = validate_slabs();
            std::string first;
            const int reports = slab_reports(kmsg_since_mark(), &first);
            std::cout << "#   " << caches << " slab caches validated, " << reports
                      << " slab report lines" << std::endl;
            CHECK(caches > 0);
            CHECK_EQ(reports, 0, first);
        });
    // The kernel's PPPoE code (pppoe_sendmsg) sends a frame whose header the
    // builder refused all the same, through the device it was made for. Such
    // a frame may not leave in any form, and is one transmit drop. Every
    // frame to the client is captured on vv1, below the peer's VLAN, so that
    // one with a stray tag counts too.
    s.run("a PPPoE frame whose header was refused does not leave, and is one transmit drop", [&] {
        utsname u{};
        uname(&u);
        // Debian's 6.1 is a build whose PPPoE frames may get a new head,
        // and its frames had room for the grown header already.
        const bool on_61 = std::string(u.release).rfind("6.1.", 0) == 0;
        struct Build {
            const char* name;
            const std::string& module;
            bool pinned;  // PPPoE frames keep their head
        };
        const Build builds[] = {{"normal build", env.module, !on_61},
                                {"built with KIVO_HEAD_PINNED=y", env.pinned, true}};
        enum class Setup { kHeaderGrew, kVlanBeforeLink, kLinkDown };
        struct Way {
            const char* what;
            Setup setup;
            int refused_pinned, refused_moving;  // of the frames written
        };
        // A VLAN on the session keeps the room it was made with: made
        // before the session had its link, none of its frames has room
        // for the link's header.
        const Way ways[] = {
            {"on the session, after its link's header grew", Setup::kHeaderGrew, on_61 ? 0 : 1, 0},
            {"through a VLAN tagging in its header builder, made on the session before "
             "its link",
             Setup::kVlanBeforeLink, kPppoeFrames, 0},
            {"on the session, its link down", Setup::kLinkDown, kPppoeFrames, kPppoeFrames},
        };
        kmsg_mark();
        for (const auto& build : builds) {
            REQUIRE(load_module(build.module) == 0, build.name);
            for (const auto& way : ways) {
                GenlSocket nl;
                REQUIRE(nl.resolve("KiVo"), build.name);
                GrowingLink b(nl, Growth::kOwnHeader, way.setup != Setup::kVlanBeforeLink);
                std::string dev = b.name;
                if (way.setup == Setup::kVlanBeforeLink) {
                    dev = "kv5";
                    // The session has no address of its own to hand on yet.
                    CHECK_EQ(ip("link add link " + b.name + " name " + dev +
                                " address 02:00:00:00:0a:05 type vlan id 5 reorder_hdr off"),
                             0);
                    write_file("/proc/sys/net/ipv6/conf/" + dev + "/disable_ipv6", "1");
                    CHECK_EQ(ip("link set " + dev + " up"), 0);
                    b.take_room();
                } else if (way.setup == Setup::kHeaderGrew) {
                    b.grow();
                } else {
                    CHECK_EQ(ip("link set " + b.link + " down"), 0);
                }
                Capture wire("", "vv1");
                // A tap on the session sees what it transmits, refused frames too.
                Capture tap("", b.name, ETH_P_ALL, true);
                const Sender from{dev, b.kAddr, 0x33, wire};
                const uint64_t drops = dev_stat(b.name, "tx_dropped");
                const uint64_t packets = dev_stat(b.name, "tx_packets");
                const int taken = pppoe_write(dev, from.pppoe_sid, kPppoeFrames);
                const Tally got = pppoe_arrivals(from, kPppoeFrames);
                const uint64_t dropped = dev_stat(b.name, "tx_dropped") - drops;
                const uint64_t sent = dev_stat(b.name, "tx_packets") - packets;
                const int refused = build.pinned ? way.refused_pinned : way.refused_moving;
                std::cout << "#   " << build.name << ", PPPoE " << way.what << ": " << taken
                          << " taken, " << got.whole << " whole, " << got.bad << " bad"
                          << (got.bad ? " (" + got.first_bad + ")" : "") << ", " << dropped
                          << " dropped, " << sent << " counted sent" << std::endl;
                // The socket takes every frame; the refusal is not its to see.
                CHECK_EQ(taken, kPppoeFrames, build.name, way.what);
                CHECK_EQ(got.bad, 0, build.name, way.what, got.first_bad);
                CHECK_EQ(got.whole, kPppoeFrames - refused, build.name, way.what);
                CHECK_EQ(dropped, static_cast<uint64_t>(refused), build.name, way.what);
                CHECK_EQ(sent, static_cast<uint64_t>(got.whole), build.name, way.what);
            }
            CHECK_EQ(unload_module("kivo"), 0, build.name);
        }
        // What the tap is given must lie within the frame.
        const std::string log = kmsg_since_mark();
        CHECK(log.find("is buggy") == std::string::npos, log);
    });
    s.run("unload the tunnel and PPPoE modules", [] {
        for (const char* m : {"pppoe", "pppox", "ppp_generic", "slhc"})
            CHECK_EQ(unload_module(m), 0, m);
        unload_tunnel_modules();
    });
}

// Rounds alternate between a session whose link's room just grew and one that
// modify has given the link's room, so that a busy host weighs on both alike.
// The bridge floods the frames to its tunnel port alone.
void headroom_bench(const Env& env) {
    suite().run("packet-socket sends per second through a session whose link's room grew", [&] {
        wire_setup();
        REQUIRE(load_tunnel_modules(env.module));
        REQUIRE(load_module(env.module) == 0);
        {
            GenlSocket nl;
            REQUIRE(nl.resolve("KiVo"));
            GrowingLink b(nl, Growth::kBelow);
            CHECK_EQ(ip("link set vb0 nomaster"), 0);
            auto rate = [&] {
                const auto start = std::chrono::steady_clock::now();
                CHECK_EQ(send_frames(b.index), kFrames);
                const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
                return static_cast<long>(kFrames / took.count());
            };
            std::string grown, taken;
            for (int round = 0; round < 5; ++round) {
                b.regrow();
                grown.append(" ").append(std::to_string(rate()));
                b.take_room();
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
