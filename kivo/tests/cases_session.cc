// Session create, delete, modify and the dump.
#include <linux/netlink.h>
#include <net/if.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "cases.h"
#include "genl_client.h"
#include "guest_util.h"

namespace kivo_test {

namespace {
// The flags a new session device carries when neither an address nor anything else adds to them;
// the create tests add IFF_NOARP to it when an address is given.
constexpr uint32_t kP2pMulticast = IFF_POINTOPOINT | IFF_MULTICAST;

// What create hands back: index 0 and an empty name stand for a create that failed or returned no
// reply.
struct Session {
    uint32_t index = 0;
    std::string name;
};

// Sends the request, copies its error into *error when one is given, and reads index and name from
// the first reply only when the error is 0 and a reply came; otherwise the Session keeps its
// defaults.
Session create(GenlSocket& nl, Request r, int* error = nullptr) {
    Result res = nl.send(r);
    if (error) *error = res.error;
    Session s;
    if (res.error == 0 && !res.replies.empty()) {
        s.index = res.replies[0].u32(ATTR_IFINDEX);
        s.name = ifname(static_cast<int>(s.index));
    }
    return s;
}

// The error of a delete: 0 on success, a negative errno such as -EINVAL for a device that is not a
// session.
int remove(GenlSocket& nl, uint32_t index) {
    return nl.send(Request(CMD_DELETE).u32(ATTR_IFINDEX, index)).error;
}

// peer and address of a session as the dump shows them.
std::map<uint32_t, std::pair<uint32_t, uint32_t>> dump_sessions(GenlSocket& nl) {
    // Keyed by ifindex, so a session that appears twice in the dump collapses to one entry; the
    // 150-session dump test uses a multiset to count duplicates.
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> out;
    for (const auto& m : nl.dump(CMD_GET).replies)
        out[m.u32(ATTR_IFINDEX)] = {m.u32(ATTR_PEER_ADDR), m.u32(ATTR_ADDR)};
    return out;
}

// Only the first character of the sysctl file is kept, which drops the trailing newline: a value
// of 1 reads as "1".
std::string rp_filter(const std::string& dev) {
    return read_file("/proc/sys/net/ipv4/conf/" + dev + "/rp_filter").substr(0, 1);
}
}  // namespace

// dummy0 gets a fixed MAC so the tests can compare a session's copied link address against
// dummy_mac.
void session_cases(const Env&) {
    auto& s = suite();
    ip("link set dummy0 address 02:00:00:00:d0:01 up");
    const std::string dummy_mac = "02:00:00:00:d0:01";
    const int dummy = ifindex("dummy0");

    // The expected name kivo0 holds only while no other kivo device exists, which each run checks
    // at its end with kivo_devices().empty().
    s.run("create without attributes makes a bare kivo device", [&] {
        GenlSocket nl;
        REQUIRE(nl.resolve("KiVo"));
        Result res = nl.send(Request(CMD_CREATE));
        REQUIRE(res.error == 0 && res.replies.size() == 1u, res.error);
        const Message& m = res.replies[0];
        CHECK_EQ(int(m.cmd), int(CMD_CREATE));
        CHECK_EQ(int(m.version), 2);
        uint32_t index = m.u32(ATTR_IFINDEX);
        std::string name = ifname(static_cast<int>(index));
        CHECK_EQ(name, std::string("kivo0"));
        // Compared exactly, so IFF_NOARP must be absent when no address was given.
        CHECK_EQ(dev_flags(name), kP2pMulticast);
        CHECK_EQ(dev_attr(name, "type"), std::string("1"));
        CHECK_EQ(dev_attr(name, "mtu"), std::string("1500"));
        CHECK_EQ(dev_attr(name, "tx_queue_len"), std::string("100"));
        CHECK_EQ(dev_attr(name, "addr_len"), std::string("6"));
        CHECK_EQ(dev_attr(name, "address"), std::string("00:00:00:00:00:00"));
        auto d = dump_sessions(nl);
        REQUIRE(d.count(index) == 1);
        CHECK_EQ(d[index].first, 0u);
        CHECK_EQ(d[index].second, 0u);
        CHECK_EQ(remove(nl, index), 0);
        CHECK(kivo_devices().empty());
    });

    // Any nonzero address, 1 included, sets IFF_NOARP here with or without a link; whether a link
    // is given decides only if address and broadcast are copied from dummy0 or stay all zeros.
    s.run("create copies the link and sets NOARP by address", [&] {
        GenlSocket nl;
        REQUIRE(nl.resolve("KiVo"));
        struct Row {
            const char* what;
            bool link;
            uint32_t addr;
            uint32_t flags;
        };
        const Row rows[] = {
            {"link, address", true, ipv4("198.51.100.7"), kP2pMulticast | IFF_NOARP},
            {"link, address 1", true, 1, kP2pMulticast | IFF_NOARP},
            {"no link, address", false, ipv4("198.51.100.7"), kP2pMulticast | IFF_NOARP},
            {"link, no address", true, 0, kP2pMulticast},
        };
        for (const auto& row : rows) {
            Request r(CMD_CREATE);
            r.addr(ATTR_PEER_ADDR, "10.9.9.9");
            if (row.link) r.u32(ATTR_IFINDEX, static_cast<uint32_t>(dummy));
            // An address of 0 in a row means ATTR_ADDR is not sent at all.
            if (row.addr) r.u32(ATTR_ADDR, row.addr);
            int err = 0;
            Session ses = create(nl, r, &err);
            REQUIRE(err == 0 && !ses.name.empty(), row.what, " ", err);
            CHECK_EQ(dev_flags(ses.name), row.flags, row.what);
            CHECK_EQ(dev_attr(ses.name, "address"),
                     std::string(row.link ? dummy_mac : "00:00:00:00:00:00"), row.what);
            CHECK_EQ(dev_attr(ses.name, "broadcast"),
                     std::string(row.link ? "ff:ff:ff:ff:ff:ff" : "00:00:00:00:00:00"), row.what);
            CHECK_EQ(dev_attr(ses.name, "tx_queue_len"), std::string("100"), row.what);
            CHECK_EQ(remove(nl, ses.index), 0, row.what);
        }
        CHECK(kivo_devices().empty());
    });

    // The second create repeats the peer address with a different ATTR_ADDR and still fails with
    // -EEXIST, so the client address alone decides; 99999 is an index no device has here.
    s.run("create refuses a taken client address, an unknown or a session link", [&] {
        GenlSocket nl;
        REQUIRE(nl.resolve("KiVo"));
        Session a = create(nl, Request(CMD_CREATE).addr(ATTR_PEER_ADDR, "10.7.7.7"));
        REQUIRE(a.index != 0);
        int err = 0;
        create(nl, Request(CMD_CREATE).addr(ATTR_PEER_ADDR, "10.7.7.7").addr(ATTR_ADDR, "1.2.3.4"),
               &err);
        CHECK_EQ(err, -EEXIST);
        create(nl, Request(CMD_CREATE).u32(ATTR_IFINDEX, 99999), &err);
        CHECK_EQ(err, -EINVAL);
        create(nl, Request(CMD_CREATE).u32(ATTR_IFINDEX, a.index), &err);
        CHECK_EQ(err, -EINVAL, "session device as link");
        // Only session a remains: none of the three refused creates left a device behind.
        CHECK_EQ(kivo_devices().size(), 1u);
        CHECK_EQ(remove(nl, a.index), 0);
    });

    // kv5 is a VLAN on the session device and kv56 a VLAN on kv5, two levels above it; dv7 sits on
    // dummy0, so only dv7 is an Ethernet link with no session device below, the sole row that
    // succeeds.
    s.run("create and modify take only Ethernet links with no session device below", [&] {
        GenlSocket nl;
        REQUIRE(nl.resolve("KiVo"));
        Session a = create(nl, Request(CMD_CREATE));
        REQUIRE(a.index != 0);
        ip("tuntap add dev kt0 mode tun");
        ip("link add link " + a.name + " name kv5 type vlan id 5");
        ip("link add link kv5 name kv56 type vlan id 6");
        ip("link add link dummy0 name dv7 type vlan id 7");
        struct Row {
            const char* link;
            int expect;
        };
        // The loopback device has a 6-byte address but is no Ethernet link.
        const Row rows[] = {
            {"lo", -EINVAL}, {"kt0", -EINVAL}, {"kv5", -EINVAL}, {"kv56", -EINVAL}, {"dv7", 0}};
        for (const auto& row : rows) {
            const uint32_t link = static_cast<uint32_t>(ifindex(row.link));
            REQUIRE(link != 0, row.link);
            int err = 1;
            Session b = create(nl, Request(CMD_CREATE).u32(ATTR_IFINDEX, link), &err);
            CHECK_EQ(err, row.expect, "create, link ", row.link);
            // The session made on dv7 is removed at once so only a is left for the modify checks.
            if (b.index) CHECK_EQ(remove(nl, b.index), 0);
            CHECK_EQ(
                nl.send(Request(CMD_MODIFY).u32(ATTR_IFINDEX, a.index).u32(ATTR_LINK_IFINDEX, link))
                    .error,
                row.expect, "modify, link ", row.link);
        }
        // After the loop a's link is dv7, the one accepted row; link 0 detaches it before dv7 is
        // deleted.
        CHECK_EQ(
            nl.send(Request(CMD_MODIFY).u32(ATTR_IFINDEX, a.index).u32(ATTR_LINK_IFINDEX, 0)).error,
            0);
        // Each VLAN is deleted before the device it sits on: kv56 before kv5.
        for (const char* d : {"kv56", "kv5", "dv7", "kt0"}) ip(std::string("link del ") + d);
        CHECK_EQ(remove(nl, a.index), 0);
        CHECK(kivo_devices().empty());
    });

    // A refused delete of dummy0 must leave it in place; deleting the same session twice gives
    // -EINVAL the second time.
    s.run("delete refuses unknown and non-session devices", [&] {
        GenlSocket nl;
        REQUIRE(nl.resolve("KiVo"));
        CHECK_EQ(remove(nl, static_cast<uint32_t>(dummy)), -EINVAL);
        CHECK(exists("/sys/class/net/dummy0"));
        CHECK_EQ(remove(nl, 99999), -EINVAL);
        Session a = create(nl, Request(CMD_CREATE));
        CHECK_EQ(remove(nl, a.index), 0);
        CHECK_EQ(remove(nl, a.index), -EINVAL);
    });

    s.run("modify applies its attributes in order", [&] {
        GenlSocket nl;
        REQUIRE(nl.resolve("KiVo"));
        Session other = create(nl, Request(CMD_CREATE).addr(ATTR_PEER_ADDR, "10.5.0.1"));
        Session a = create(
            nl,
            Request(CMD_CREATE).addr(ATTR_PEER_ADDR, "10.5.0.2").addr(ATTR_ADDR, "198.51.100.2"));
        REQUIRE(other.index && a.index);
        ip("link set " + a.name + " up");
        // Builds a modify of session a, lets fill append attributes in the order they should be
        // applied, and returns the error.
        auto modify = [&](auto fill) {
            Request r(CMD_MODIFY);
            r.u32(ATTR_IFINDEX, a.index);
            fill(r);
            return nl.send(r).error;
        };
        // The map's operator[] inserts zeros for a missing index, so a session gone from the dump
        // reads as peer 0 and address 0.
        auto peer_of = [&] { return dump_sessions(nl)[a.index].first; };
        auto addr_of = [&] { return dump_sessions(nl)[a.index].second; };

        // Another session's client address: nothing changes, even the address.
        CHECK_EQ(modify([](Request& r) {
                     // ATTR_ADDR comes before the conflicting peer address; the unchanged address
                     // below shows the request is checked as a whole before any attribute takes
                     // effect.
                     r.addr(ATTR_ADDR, "1.1.1.1").addr(ATTR_PEER_ADDR, "10.5.0.1");
                 }),
                 -EEXIST);
        CHECK_EQ(peer_of(), ipv4("10.5.0.2"));
        CHECK_EQ(addr_of(), ipv4("198.51.100.2"));
        // Its own client address is fine.
        CHECK_EQ(modify([](Request& r) { r.addr(ATTR_PEER_ADDR, "10.5.0.2"); }), 0);
        // An unknown link refuses the whole request: neither a new client
        // address nor none (which would close the device) is applied.
        for (const char* peer : {"10.5.0.3", "0.0.0.0"}) {
            CHECK_EQ(modify([&](Request& r) {
                         r.addr(ATTR_ADDR, "2.2.2.2")
                             .u32(ATTR_LINK_IFINDEX, 99999)
                             .addr(ATTR_PEER_ADDR, peer);
                     }),
                     -EINVAL, peer);
            CHECK_EQ(peer_of(), ipv4("10.5.0.2"), peer);
            CHECK_EQ(addr_of(), ipv4("198.51.100.2"), peer);
            CHECK((dev_flags(a.name) & IFF_UP) != 0, peer);
        }
        CHECK_EQ(modify([](Request& r) { r.addr(ATTR_PEER_ADDR, "10.5.0.3"); }), 0);
        CHECK_EQ(modify([&](Request& r) { r.u32(ATTR_LINK_IFINDEX, other.index); }), -EINVAL,
                 "session link");
        // Link 0 without a link changes nothing.
        CHECK_EQ(modify([](Request& r) { r.u32(ATTR_LINK_IFINDEX, 0); }), 0);
        // a was created without a link, so its address is still all zeros after link 0.
        CHECK_EQ(dev_attr(a.name, "address"), std::string("00:00:00:00:00:00"));

        // Address values as the controller stores them: 1 is "no translation".
        struct AddrRow {
            uint32_t addr;
            bool link;
            const char* rp;
            bool noarp;
        };
        // E.g. row {1, false, "0", true}: no link and address 1 give rp_filter 0 with IFF_NOARP
        // set; row {1, true, "0", false}: the same address with dummy0 as link leaves IFF_NOARP
        // clear; address 0 gives rp_filter 1 and no IFF_NOARP in both cases.
        const AddrRow addr_rows[] = {{1, false, "0", true},
                                     {2, false, "1", true},
                                     {0, false, "1", false},
                                     {1, true, "0", false},
                                     {0, true, "1", false}};
        // Each row sends link and address in one request; link 0 clears a link set by the row
        // before.
        for (const auto& row : addr_rows) {
            CHECK_EQ(modify([&](Request& r) {
                         r.u32(ATTR_LINK_IFINDEX, row.link ? static_cast<uint32_t>(dummy) : 0)
                             .u32(ATTR_ADDR, row.addr);
                     }),
                     0, row.addr);
            CHECK_EQ(rp_filter(a.name), std::string(row.rp), row.addr, row.link ? " link" : "");
            CHECK_EQ((dev_flags(a.name) & IFF_NOARP) != 0, row.noarp, row.addr,
                     row.link ? " link" : "");
        }
        // The last row left the link set: identity copied.
        CHECK_EQ(dev_attr(a.name, "address"), dummy_mac);
        // The same hardware address given twice together with MAC learning is accepted.
        CHECK_EQ(modify([](Request& r) {
                     uint8_t mac[6] = {2, 0, 0, 0, 0, 0x42};
                     r.put(ATTR_HWADDR, mac, 6).put(ATTR_HWADDR, mac, 6).u32(ATTR_MAC_LEARN, 1);
                 }),
                 0);

        // Client address 0 closes the device through the stack.
        CHECK((dev_flags(a.name) & IFF_UP) != 0);
        CHECK_EQ(modify([](Request& r) { r.u32(ATTR_PEER_ADDR, 0); }), 0);
        CHECK_EQ(dev_flags(a.name) & IFF_UP, 0u);
        CHECK_EQ(dev_attr(a.name, "operstate"), std::string("down"));
        CHECK_EQ(peer_of(), 0u);
        // The old address is free again.
        Session b = create(nl, Request(CMD_CREATE).addr(ATTR_PEER_ADDR, "10.5.0.3"));
        CHECK(b.index != 0);

        // A modify of a device that is not a session is refused.
        CHECK_EQ(nl.send(Request(CMD_MODIFY).u32(ATTR_IFINDEX, static_cast<uint32_t>(dummy))).error,
                 -EINVAL);
        for (uint32_t i : {other.index, a.index, b.index}) CHECK_EQ(remove(nl, i), 0);
        CHECK(kivo_devices().empty());
    });

    s.run("a dump of 150 sessions spans datagrams, each session once", [&] {
        GenlSocket nl;
        REQUIRE(nl.resolve("KiVo"));
        std::set<uint32_t> made;
        for (int i = 0; i < 150; ++i) {
            std::string peer =
                "10.60." + std::to_string(i / 100) + "." + std::to_string(i % 100 + 1);
            Session ses = create(
                nl, Request(CMD_CREATE).addr(ATTR_PEER_ADDR, peer.c_str()).u32(ATTR_ADDR, 7));
            REQUIRE(ses.index != 0, i);
            made.insert(ses.index);
        }
        // The dump runs on a second socket built with 4096; the test requires its 150 replies to
        // span more than one datagram.
        GenlSocket small(4096);
        REQUIRE(small.resolve("KiVo"));
        Result r = small.dump(CMD_GET);
        CHECK_EQ(r.error, 0);
        CHECK(r.datagrams > 1, r.datagrams);
        // A multiset keeps duplicates: seen.size() equal to made.size() and a count of 1 for every
        // index together mean each session came exactly once and no other appeared.
        std::multiset<uint32_t> seen;
        for (const auto& m : r.replies) {
            seen.insert(m.u32(ATTR_IFINDEX));
            CHECK_EQ(int(m.cmd), int(CMD_GET));
            CHECK_EQ(int(m.version), 2);
            CHECK(m.flags & NLM_F_MULTI);
            // Each dumped session has exactly these three attributes, in the order ifindex, peer
            // address, address.
            REQUIRE(m.attrs.size() == 3u);
            CHECK(m.attrs[0].first == ATTR_IFINDEX && m.attrs[1].first == ATTR_PEER_ADDR &&
                  m.attrs[2].first == ATTR_ADDR);
            CHECK_EQ(m.u32(ATTR_ADDR), 7u);
        }
        CHECK_EQ(seen.size(), made.size());
        for (uint32_t i : made) CHECK_EQ(seen.count(i), 1u, "index ", i);
        // The sessions stay for the unload case.
    });
}

}  // namespace kivo_test
