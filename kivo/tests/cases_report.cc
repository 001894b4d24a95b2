// Unknown sources: the filters by interface mode, exclude and network lists,
// the report messages and their batching and repeat limit; the list
// commands; and a stress run of the packet path against the commands.
#include <arpa/inet.h>
#include <dirent.h>
#include <net/ethernet.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "cases.h"
#include "genl_client.h"
#include "guest_util.h"
#include "packet.h"
#include "wire.h"

namespace kivo_test {

namespace {
constexpr const char* kLocal = "10.8.0.1";
constexpr uint16_t kPort = 8100;

// Builds an IPv4 UDP frame from kStrangerMac to kLinkMac, addressed to kLocal:kPort from src, with
// the source text itself as the payload, so a passed-on copy can be recognised by comparing the
// received text with src.
Bytes stranger_frame(const std::string& src) {
    return ether(kLinkMac, kStrangerMac, ETH_P_IP,
                 udp_segment(src.c_str(), kLocal, 6000, kPort, src));
}

// Scans the numeric entries of /proc for a task whose comm is exactly the given name; atoi yields
// 0 for names such as "self", so pid > 0 skips them. The comm file ends in a newline, hence the
// appended "\n". Returns 0 when no task matches or /proc cannot be opened.
pid_t find_task(const std::string& comm) {
    DIR* d = opendir("/proc");
    pid_t found = 0;
    while (dirent* e = d ? readdir(d) : nullptr) {
        pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid > 0 && read_file("/proc/" + std::string(e->d_name) + "/comm") == comm + "\n") {
            found = pid;
            break;
        }
    }
    if (d) closedir(d);
    return found;
}

// Sends the frames from the client's side so that the report work item sees
// them all queued: everything runs on CPU 0 at real-time priorities without
// throttling (the sender, and above it the softirq thread that may take over
// the receive processing), so the work item, a normal task there, runs only
// once every frame has been handled.
void burst(const std::vector<Bytes>& frames) {
    // The original affinity is saved here and restored last, so the pinning to CPU 0 lasts only
    // for this burst.
    cpu_set_t one, all;
    sched_getaffinity(0, sizeof(all), &all);
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    sched_setaffinity(0, sizeof(one), &one);
    // The current throttling setting is read back as text and written back unchanged once the
    // burst is over.
    std::string runtime = read_file("/proc/sys/kernel/sched_rt_runtime_us");
    write_file("/proc/sys/kernel/sched_rt_runtime_us", "-1");
    pid_t softirq = find_task("ksoftirqd/0");
    sched_param fifo{50}, higher{60}, normal{0};
    // If ksoftirqd/0 is not found, only the sender is raised.
    if (softirq) sched_setscheduler(softirq, SCHED_FIFO, &higher);
    sched_setscheduler(0, SCHED_FIFO, &fifo);
    client_send_all(frames);
    // Both tasks stay at real-time priority for 300 ms after the last send, so frames still queued
    // are handled before the work item can run.
    usleep(300000);
    // Both tasks return to SCHED_OTHER with priority 0, whatever policy they had before.
    if (softirq) sched_setscheduler(softirq, SCHED_OTHER, &normal);
    sched_setscheduler(0, SCHED_OTHER, &normal);
    write_file("/proc/sys/kernel/sched_rt_runtime_us", runtime);
    sched_setaffinity(0, sizeof(all), &all);
}

// An entry is a nested attribute block; the source address sits at offset 12 of an IP header
// attribute of exactly 20 bytes, read in host order so it compares with ntohl(ipv4(...)). Returns
// 0 when no such header is present.
uint32_t ip_src_of_entry(const std::vector<uint8_t>& entry) {
    for (const auto& [t, v] : parse_attrs(entry.data(), entry.size()))
        if (t == ATTR_IP_HDR && v.size() == 20) return be32_at(&v[12]);
    return 0;
}

// Watches both fates of a packet: membership of the family's "Packet" multicast group shows
// reports, and a UDP socket on kPort receives what the handler passed on.
struct Observer {
    GenlSocket reports;
    Fd sock{udp_socket_bound("0.0.0.0", kPort)};
    uint32_t group = 0;

    bool ready() {
        // ready() must succeed before messages() or outcome() can see reports, since the group is
        // joined only here.
        if (!reports.resolve("KiVo")) return false;
        group = reports.groups["Packet"];
        return reports.join(group) == 0;
    }
    // Empties the group and the socket with zero waits, so leftovers from an earlier packet are
    // not counted for the next one; recv_text gives "<nothing>" when the socket is empty.
    void drain() {
        Message m;
        while (reports.receive(m, 0)) {
        }
        while (recv_text(sock.fd, 0) != "<nothing>") {
        }
    }
    // Collects the report entries that arrive within timeout_ms.
    std::vector<Message> messages(int timeout_ms) {
        std::vector<Message> out;
        Message m;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < until) {
            // The remaining time plus 1 ms keeps the last wait from rounding down to a zero,
            // non-blocking receive; the first timeout ends the collection.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (!reports.receive(m, static_cast<int>(left.count()) + 1)) break;
            out.push_back(m);
        }
        return out;
    }
    // What became of one packet from src: "report", "pass" or "drop".
    std::string outcome(const std::string& src) {
        // Alternates 20 ms waits on the socket and the group for up to 1.5 s. "pass" needs the
        // payload to equal src; "report" needs an entry whose IPv4 source equals src, so reports
        // for other sources are skipped. With neither, the result is "drop".
        drain();
        client_send(stranger_frame(src));
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        Message m;
        while (std::chrono::steady_clock::now() < until) {
            if (recv_text(sock.fd, 20) == src) return "pass";
            if (reports.receive(m, 20))
                for (const auto& [t, e] : m.attrs)
                    if (ip_src_of_entry(e) == ntohl(ipv4(src.c_str()))) return "report";
        }
        return "drop";
    }
};

// What became of one IPv6 frame from src: "pass" when a packet socket for
// IPv6 on vk0, which sees only what the handler passed on, gets it;
// "report" should the group get anything; "drop" otherwise.
std::string outcome6(Observer& obs, const std::string& src) {
    // Static, so the capture is opened once and reused by every call.
    static Capture passed("", "vk0", ETH_P_IPV6);
    obs.drain();
    passed.drain();
    client_send(ipv6_frame(kStrangerMac, src.c_str()));
    uint8_t want[16];
    inet_pton(AF_INET6, src.c_str(), want);
    // In a captured frame the IPv6 source starts at offset 22 (14 Ethernet bytes plus 8 into the
    // IPv6 header), so 38 bytes are needed to compare all 16. Each wait lasts up to 400 ms.
    for (Bytes f; !(f = passed.next(ETH_P_IPV6, 0, 400)).empty();)
        if (f.size() >= 38 && std::memcmp(&f[22], want, 16) == 0) return "pass";
    Message m;
    // The group is checked only once, with no wait, after the capture has timed out.
    return obs.reports.receive(m, 0) ? "report" : "drop";
}

// Shared by fresh() and the IPv6 rows, so no two packets in the run share a source; this keeps the
// 3 s repeat limit from hiding a report.
int g_source = 0;
// A source address never used before in the run, under the given prefix.
std::string fresh(const std::string& prefix) {
    ++g_source;
    return prefix + std::to_string(g_source / 250) + "." + std::to_string(g_source % 250 + 1);
}
}  // namespace

// nl issues the commands while obs watches the results; if the family or group cannot be set up,
// one failing case is recorded and the other cases are skipped.
void report_cases(const Env&) {
    auto& s = suite();
    GenlSocket nl;
    Observer obs;
    if (!nl.resolve("KiVo") || !obs.ready()) {
        s.run("report set-up", [] { REQUIRE(false, "family not resolved"); });
        return;
    }
    const uint32_t vk0 = static_cast<uint32_t>(ifindex("vk0"));
    // Reverse routes: "local" leaves by vk0, "foreign" by dummy0, "none" has none.
    ip("route add 10.91.0.0/16 dev vk0");
    ip("route add 10.20.0.0/16 dev dummy0");
    ip("route add 10.30.0.0/15 dev dummy0");
    ip("route add 10.40.0.0/16 dev dummy0");
    auto attach = [&](int mode) { return attach_only(nl, vk0, mode); };
    const char* local = "10.91.";
    const char* foreign = "10.20.";
    const char* none = "172.31.";

    s.run("unknown sources by mode and reverse route", [&] {
        struct Row {
            int mode;  // -1: attribute absent
            const char* route;
            const char* expect;
        };
        // Each row attaches vk0 with a mode, then sends one fresh source from a route class. By
        // this table, mode 0 passes everything, 1 reports everything, 2 and an absent mode pass
        // only local sources, 3 reports local sources and drops the rest, and 7 reports.
        const Row rows[] = {
            {0, local, "pass"},   {0, foreign, "pass"},    {0, none, "pass"},
            {1, local, "report"}, {1, foreign, "report"},  {1, none, "report"},
            {2, local, "pass"},   {2, foreign, "report"},  {2, none, "report"},
            {-1, local, "pass"},  {-1, foreign, "report"}, {3, local, "report"},
            {3, foreign, "drop"}, {3, none, "drop"},       {7, local, "report"},
            {7, none, "report"},
        };
        for (const auto& row : rows) {
            REQUIRE(attach(row.mode) == 0, row.mode);
            CHECK_EQ(obs.outcome(fresh(row.route)), std::string(row.expect), "mode ", row.mode, " ",
                     row.route);
        }

        // IPv6 sources are never reported; without a route the lookup's
        // error route leaves by the loopback device.
        ip("-6 route add 2001:db8:91::/48 dev vk0");
        ip("-6 route add 2001:db8:20::/48 dev dummy0");
        const char* local6 = "2001:db8:91::";
        const char* foreign6 = "2001:db8:20::";
        const char* none6 = "2001:db8:ff::";
        // Every IPv6 expectation is "pass" or "drop", never "report". For example, mode 1 drops
        // local6, where IPv4 would be reported.
        const Row rows6[] = {
            {0, local6, "pass"},   {0, none6, "pass"},    {1, local6, "drop"},
            {1, foreign6, "drop"}, {2, local6, "pass"},   {2, foreign6, "drop"},
            {2, none6, "drop"},    {-1, local6, "pass"},  {-1, foreign6, "drop"},
            {3, local6, "drop"},   {3, foreign6, "drop"}, {7, local6, "drop"},
        };
        for (const auto& row : rows6) {
            REQUIRE(attach(row.mode) == 0, row.mode);
            // The counter is appended to the prefix as it stands, e.g. "2001:db8:91::" and 17 give
            // "2001:db8:91::17".
            CHECK_EQ(outcome6(obs, row.route + std::to_string(++g_source)), std::string(row.expect),
                     "mode ", row.mode, " ", row.route);
        }
    });

    s.run("sources 0.0.0.0 and 255.255.255.255, and ARP, pass in every mode", [&] {
        // Both captures are opened before the mode loop, so they cover every mode; each is drained
        // before its own frame is sent.
        Capture ipv4_passed("", "vk0", ETH_P_IP), arp_passed("", "vk0", ETH_P_ARP);
        for (int mode : {0, 1, 2, 3, 7}) {
            REQUIRE(attach(mode) == 0, mode);
            for (const char* src : {"0.0.0.0", "255.255.255.255"}) {
                ipv4_passed.drain();
                // The frame is a broadcast UDP datagram, port 68 to 67, so no route decides its
                // fate.
                client_send(ether(kLinkMac, kStrangerMac, ETH_P_IP,
                                  udp_segment(src, "255.255.255.255", 68, 67, "dhcp")));
                Bytes f;
                // Skips captured UDP frames whose IPv4 source (offset 26 = 14 + 12) differs; the
                // loop ends on a match or on an empty result after 1 s.
                while (!(f = ipv4_passed.next(ETH_P_IP, IPPROTO_UDP, 1000)).empty() &&
                       be32_at(&f[26]) != ntohl(ipv4(src))) {
                }
                CHECK(!f.empty(), "mode ", mode, " source ", src);
            }
            arp_passed.drain();
            // The ARP sender address lies in the foreign range, yet the case expects the request
            // to pass in every mode.
            client_send(arp_request(kStrangerMac, "10.20.9.9", "10.91.0.1"));
            CHECK(!arp_passed.next(ETH_P_ARP, 0, 1000).empty(), "mode ", mode, " ARP");
        }
    });

    s.run("exclude and network lists steer the reports", [&] {
        struct Row {
            int mode;
            const char* route;
            bool excluded;
            const char* net;  // network added first, or null
            const char* expect;
        };
        const Row rows[] = {
            {1, foreign, true, nullptr, "pass"},   {3, local, true, nullptr, "pass"},
            {3, foreign, true, nullptr, "drop"},   {1, foreign, false, "10.20.0.0", "report"},
            {1, none, false, "10.20.0.0", "pass"}, {1, none, false, "0.0.0.0", "report"},
        };
        for (const auto& row : rows) {
            REQUIRE(attach(row.mode) == 0);
            std::string src = fresh(row.route);
            if (row.excluded)
                CHECK_EQ(nl.send(Request(CMD_ADD_EXCLUDE).addr(ATTR_ADDR, src.c_str())).error, 0);
            if (row.net)
                CHECK_EQ(
                    nl.send(Request(CMD_ADD_NET)
                                .addr(ATTR_ADDR, row.net)
                                .u32(ATTR_MASK, std::strcmp(row.net, "0.0.0.0") ? 0xffff0000 : 0))
                        .error,
                    0);
            CHECK_EQ(obs.outcome(src), std::string(row.expect), "mode ", row.mode, " ", row.route,
                     row.excluded ? " excluded" : "", row.net ? " net " : "",
                     row.net ? row.net : "");
            // Both deletes run after every row, and the next row relies on them leaving no entry
            // behind.
            nl.send(Request(CMD_DEL_EXCLUDE).addr(ATTR_ADDR, "0.0.0.0"));
            nl.send(Request(CMD_DEL_NET).addr(ATTR_ADDR, "0.0.0.0"));
        }

        REQUIRE(attach(1) == 0);
        // Entered twice, deleted once: still excluded.
        std::string src = fresh(foreign);
        // The address is added twice, so the first delete alone must not end the exclusion.
        for (int i = 0; i < 2; ++i) nl.send(Request(CMD_ADD_EXCLUDE).addr(ATTR_ADDR, src.c_str()));
        nl.send(Request(CMD_DEL_EXCLUDE).addr(ATTR_ADDR, src.c_str()));
        CHECK_EQ(obs.outcome(src), std::string("pass"), "excluded once more");
        nl.send(Request(CMD_DEL_EXCLUDE).addr(ATTR_ADDR, src.c_str()));
        CHECK_EQ(obs.outcome(src), std::string("report"), "exclusion ended");

        // Networks are stored masked; delete takes the first that contains.
        nl.send(Request(CMD_ADD_NET).addr(ATTR_ADDR, "10.30.1.3").u32(ATTR_MASK, 0xffffff00));
        CHECK_EQ(obs.outcome("10.30.1.77"), std::string("report"));
        CHECK_EQ(obs.outcome("10.31.0.1"), std::string("pass"));
        nl.send(Request(CMD_DEL_NET).addr(ATTR_ADDR, "10.30.1.200"));
        CHECK_EQ(obs.outcome("10.31.0.2"), std::string("report"), "network deleted");
        nl.send(Request(CMD_ADD_NET).addr(ATTR_ADDR, "10.40.0.0").u32(ATTR_MASK, 0xffff0000));
        nl.send(Request(CMD_ADD_NET).addr(ATTR_ADDR, "10.40.1.0").u32(ATTR_MASK, 0xffffff00));
        nl.send(Request(CMD_DEL_NET).addr(ATTR_ADDR, "10.40.1.5"));
        CHECK_EQ(obs.outcome("10.40.2.1"), std::string("pass"), "older network removed");
        CHECK_EQ(obs.outcome("10.40.1.9"), std::string("report"), "newer network stays");
        nl.send(Request(CMD_DEL_NET).addr(ATTR_ADDR, "0.0.0.0"));
    });

    s.run("a report message has its exact layout", [&] {
        REQUIRE(attach(1) == 0);
        obs.drain();
        std::string src = fresh(foreign);
        Bytes frame = stranger_frame(src);
        client_send(frame);
        auto msgs = obs.messages(1000);
        REQUIRE(msgs.size() == 1u, msgs.size());
        const Bytes& got = msgs[0].bytes;
        // Expected 76 bytes in host order. A 16-byte netlink header carries length 76, the family
        // as type and the group id at offset 8. The generic header follows with command 7 and
        // version 2. Then comes one nested entry numbered 1, 56 bytes long: ifindex (8), Ethernet
        // header (18 padded to 20) and IP header (24).
        Bytes want(76, 0);
        auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&want[at], &v, 2); };
        auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&want[at], &v, 4); };
        put32(0, 76);
        put16(4, nl.family());
        put32(8, obs.group);
        want[16] = 7;
        want[17] = 2;
        put16(20, 56);
        put16(22, 1);
        put16(24, 8);
        put16(26, ATTR_IFINDEX);
        put32(28, vk0);
        put16(32, 18);
        put16(34, ATTR_ETH_HDR);
        std::memcpy(&want[36], frame.data(), 14);
        put16(52, 24);
        put16(54, ATTR_IP_HDR);
        std::memcpy(&want[56], &frame[14], 20);
        CHECK(got == want, "report bytes differ");
    });

    s.run("reports are batched, one per source within 3 seconds", [&] {
        REQUIRE(attach(1) == 0);
        obs.drain();
        std::string one = fresh(foreign);
        // Ten frames from one source, all queued together, must yield a single entry.
        burst(std::vector<Bytes>(10, stranger_frame(one)));
        size_t entries = 0;
        for (const auto& m : obs.messages(800)) entries += m.attrs.size();
        CHECK_EQ(entries, 1u, "ten packets of one source");

        std::vector<Bytes> frames;
        for (int i = 0; i < 70; ++i) frames.push_back(stranger_frame(fresh(foreign)));
        burst(frames);
        auto msgs = obs.messages(1500);
        // 70 sources split into a message of 65 entries and one of 5. 65 entries of 56 bytes plus
        // the 20 header bytes give 3660.
        REQUIRE(msgs.size() == 2u, msgs.size());
        CHECK_EQ(msgs[0].attrs.size(), 65u);
        CHECK_EQ(msgs[0].len, 3660u);
        CHECK_EQ(msgs[1].attrs.size(), 5u);
        for (const auto& m : msgs)
            for (size_t i = 0; i < m.attrs.size(); ++i)
                CHECK_EQ(m.attrs[i].first, i + 1, "entry number");

        // The queue takes 101 packets; the rest of a burst is dropped.
        frames.clear();
        for (int i = 0; i < 110; ++i) frames.push_back(stranger_frame(fresh(foreign)));
        burst(frames);
        entries = 0;
        for (const auto& m : obs.messages(2000)) entries += m.attrs.size();
        // Of 110 frames queued in one burst, only 101 produce entries.
        CHECK_EQ(entries, 101u, "queue bound");

        // A repeat within 3 s is not reported; one after it is.
        std::string again = fresh(foreign);
        CHECK_EQ(obs.outcome(again), std::string("report"));
        auto reported = std::chrono::steady_clock::now();
        // A repeat within 3 s is neither reported nor passed, since mode 1 does not pass it on, so
        // the outcome is "drop".
        CHECK_EQ(obs.outcome(again), std::string("drop"), "repeat at once");
        std::this_thread::sleep_until(reported + std::chrono::milliseconds(3500));
        // The wait is measured from the first report, leaving a 0.5 s margin beyond the 3 s limit.
        CHECK_EQ(obs.outcome(again), std::string("report"), "repeat after 3.5 s");
    });

    s.run("interface list commands", [&] {
        REQUIRE(attach(-1) == 0);
        // vk0 is still attached from attach(-1), so a second add returns -EBUSY; index 99999 names
        // no device and gets -ENODEV.
        CHECK_EQ(nl.send(Request(CMD_ADD_IF).u32(ATTR_IFINDEX, vk0)).error, -EBUSY);
        CHECK_EQ(nl.send(Request(CMD_ADD_IF).u32(ATTR_IFINDEX, 99999)).error, -ENODEV);
        Result ses = nl.send(Request(CMD_CREATE));
        REQUIRE(!ses.replies.empty());
        uint32_t sidx = ses.replies[0].u32(ATTR_IFINDEX);
        // A device made by CMD_CREATE is refused as a lower interface with -EINVAL.
        CHECK_EQ(nl.send(Request(CMD_ADD_IF).u32(ATTR_IFINDEX, sidx)).error, -EINVAL,
                 "session device as lower");
        nl.send(Request(CMD_DELETE).u32(ATTR_IFINDEX, sidx));
        // Deleting an unknown index still succeeds, and the next add shows that vk0 stayed
        // attached.
        CHECK_EQ(nl.send(Request(CMD_DEL_IF).u32(ATTR_IFINDEX, 99999)).error, 0);
        CHECK_EQ(nl.send(Request(CMD_ADD_IF).u32(ATTR_IFINDEX, vk0)).error, -EBUSY,
                 "unknown index removed nothing");

        // A lower interface moved to another namespace passes its frames on
        // untouched: neither matched to a session of this namespace nor
        // subject to the interface's mode; and it is still detached.
        ip("link add vx0 type veth peer name vx1");
        uint32_t vx0 = static_cast<uint32_t>(ifindex("vx0"));
        // vx0 is attached in mode 1 while still in this namespace, then moved into "cli".
        CHECK_EQ(nl.send(Request(CMD_ADD_IF).u32(ATTR_IFINDEX, vx0).u8(ATTR_MODE, 1)).error, 0);
        ip("link set vx0 netns cli");
        ip("-n cli link set vx0 up");
        ip("link set vx1 up");
        const uint8_t session_mac[6] = {0x02, 0, 0, 0, 0x0c, 0x55};
        Result linked =
            nl.send(Request(CMD_CREATE).u32(ATTR_IFINDEX, vk0).put(ATTR_HWADDR, session_mac, 6));
        REQUIRE(!linked.replies.empty());
        const uint32_t lidx = linked.replies[0].u32(ATTR_IFINDEX);
        const std::string lname = ifname(static_cast<int>(lidx));
        {
            Capture there("cli", "vx0", ETH_P_IPV6);
            uint64_t before = dev_stat(lname, "rx_packets");
            // Both frames are sent on vx1 in this namespace and arrive on vx0 in "cli": one
            // addressed from the session's MAC, one from a stranger with a foreign source.
            CHECK_EQ(send_frame("vx1", ETH_P_IPV6, ipv6_frame(session_mac, "fe80::55")), 0);
            CHECK_EQ(send_frame("vx1", ETH_P_IPV6, ipv6_frame(kStrangerMac, "2001:db8:20::9")), 0);
            int seen = 0;
            // Counts captured frames whose source MAC (offset 6) is one of the two; other IPv6
            // traffic on vx0 is ignored.
            for (Bytes f; !(f = there.next(ETH_P_IPV6, 0, 1000)).empty();)
                seen += std::memcmp(&f[6], session_mac, 6) == 0 ||
                        std::memcmp(&f[6], kStrangerMac, 6) == 0;
            CHECK_EQ(seen, 2, "passed on in the other namespace");
            // An unchanged rx_packets on the session device shows the frame with the session's MAC
            // was not delivered to it.
            CHECK_EQ(dev_stat(lname, "rx_packets"), before, "delivered across namespaces");
        }
        CHECK_EQ(nl.send(Request(CMD_DELETE).u32(ATTR_IFINDEX, lidx)).error, 0);
        // Index 0xffffffff deletes every entry, including vx0's while it is in another namespace.
        CHECK_EQ(nl.send(Request(CMD_DEL_IF).u32(ATTR_IFINDEX, 0xffffffff)).error, 0);
        ip("-n cli link set vx0 netns 1");
        // The index is read again after the move back to the namespace of pid 1; the add
        // succeeding shows no entry for vx0 remained.
        vx0 = static_cast<uint32_t>(ifindex("vx0"));
        CHECK_EQ(nl.send(Request(CMD_ADD_IF).u32(ATTR_IFINDEX, vx0)).error, 0,
                 "handler left behind");
        CHECK_EQ(nl.send(Request(CMD_ADD_IF).u32(ATTR_IFINDEX, vk0)).error, 0,
                 "delete -1 removed all");
        nl.send(Request(CMD_DEL_IF).u32(ATTR_IFINDEX, 0xffffffff));
        ip("link del vx0");
    });

    s.run("delete-interface detaches the device that has the index now", [&] {
        auto add = [&](uint32_t index) {
            return nl.send(Request(CMD_ADD_IF).u32(ATTR_IFINDEX, index).u8(ATTR_MODE, 3)).error;
        };
        auto del = [&](uint32_t index) {
            return nl.send(Request(CMD_DEL_IF).u32(ATTR_IFINDEX, index)).error;
        };
        // Mode 3 drops a frame whose source has no route back through the
        // device; a packet socket for IPv4 on it sees what the handler passed.
        auto passes = [](const std::string& dev, const std::string& from) {
            Capture passed("", dev, ETH_P_IP);
            const uint8_t all[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
            send_frame(from, ETH_P_IP,
                       ether(all, kStrangerMac, ETH_P_IP,
                             udp_segment("172.31.250.1", kLocal, 6000, 9, "index")));
            return !passed.next(ETH_P_IP, IPPROTO_UDP, 500).empty();
        };
        struct Row {
            const char* what;
            std::function<void()> make;  // leaves dev attached
            const char* dev;
            const char* peer;
            std::vector<std::string> remove;
        };
        // Each make leaves row.dev attached in mode 3 under an index another device also held. In
        // the first row vr2 reuses vr0's index 500. In the second, vr6 takes 501 while vr4 is
        // away, and vr4 returns with a new index.
        const Row rows[] = {
            {"a deleted device's entry, its index taken by another",
             [&] {
                 ip("link add vr0 index 500 type veth peer name vr1");
                 CHECK_EQ(add(500), 0);
                 ip("link del vr0");
                 ip("link add vr2 index 500 type veth peer name vr3");
                 CHECK_EQ(add(500), 0);
             },
             "vr2",
             "vr3",
             {"link del vr2"}},
            {"a device back from another namespace under a new index",
             [&] {
                 ip("link add vr4 index 501 type veth peer name vr5");
                 CHECK_EQ(add(501), 0);
                 ip("netns add mi");
                 ip("link set vr4 netns mi");
                 ip("link add vr6 index 501 type veth peer name vr7");
                 ip("-n mi link set vr4 netns 1");
                 CHECK(ifindex("vr4") != 501, "vr4 kept its index");
             },
             "vr4",
             "vr5",
             {"link del vr4", "link del vr6", "netns del mi"}},
        };
        for (const auto& row : rows) {
            row.make();
            ip(std::string("link set ") + row.dev + " up");
            ip(std::string("link set ") + row.peer + " up");
            const uint32_t index = static_cast<uint32_t>(ifindex(row.dev));
            // Mode 3 must drop the frame before the delete; after deleting by the current index,
            // the frame must pass and a new add must succeed.
            CHECK(!passes(row.dev, row.peer), row.what, ": the handler let a frame pass");
            CHECK_EQ(del(index), 0, row.what);
            CHECK(passes(row.dev, row.peer), row.what, ": still taken after delete-interface");
            CHECK_EQ(add(index), 0, row.what, ": the handler stayed");
            del(index);
            // The row's cleanup runs last; for the second row it also removes the "mi" namespace.
            for (const auto& c : row.remove) ip(c);
        }
    });

    s.run("add-interface takes Ethernet devices only", [&] {
        // On the others the receive handler would read IP header bytes as MACs.
        ip("tuntap add dev kt1 mode tun");
        ip("link add ki0 type ipip local 10.8.0.1 remote 10.8.0.9");
        ip("link add va0 type veth peer name va1");
        struct Row {
            const char* dev;
            int expect;
        };
        // lo, the tun device and the ipip tunnel are refused with -EINVAL; only the veth end is
        // accepted.
        const Row rows[] = {{"lo", -EINVAL}, {"kt1", -EINVAL}, {"ki0", -EINVAL}, {"va0", 0}};
        for (const auto& row : rows) {
            const uint32_t index = static_cast<uint32_t>(ifindex(row.dev));
            REQUIRE(index != 0, row.dev);
            CHECK_EQ(nl.send(Request(CMD_ADD_IF).u32(ATTR_IFINDEX, index)).error, row.expect,
                     row.dev);
        }
        // A delete of 0xffffffff detaches va0 before the devices are removed.
        nl.send(Request(CMD_DEL_IF).u32(ATTR_IFINDEX, 0xffffffff));
        for (const char* d : {"kt1", "ki0", "va0"}) ip(std::string("link del ") + d);
    });

    s.run("stress: traffic while sessions and interfaces change", [&] {
        pid_t child = fork();
        if (child == 0) {
            const uint8_t client[6] = {0x02, 0, 0, 0, 0x0c, 0x02};
            Bytes session =
                ether(kLinkMac, client, ETH_P_IP, udp_segment("10.9.3.1", kLocal, 1, 9, "s"));
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
                client_send(session);
                client_send(stranger_frame("10.20.200." + std::to_string(i % 200)));
            }
            _exit(0);
        }
        GenlSocket c;
        REQUIRE(c.resolve("KiVo"));
        uint8_t mac[6] = {0x02, 0, 0, 0, 0x0c, 0x02};
        int loops = 0, failures = 0;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < until) {
            Result r = c.send(Request(CMD_CREATE)
                                  .addr(ATTR_PEER_ADDR, "10.9.3.1")
                                  .u32(ATTR_IFINDEX, vk0)
                                  .put(ATTR_HWADDR, mac, 6)
                                  .addr(ATTR_ADDR, "198.51.100.9"));
            // A failed create counts as a failure and skips the pass, which is then not counted in
            // loops.
            if (r.error || r.replies.empty()) {
                ++failures;
                continue;
            }
            uint32_t idx = r.replies[0].u32(ATTR_IFINDEX);
            std::string name = ifname(static_cast<int>(idx));
            ip("link set " + name + " up");
            ip("route replace 10.9.3.1/32 dev " + name);
            // Each command returning a non-zero error adds one failure; the case expects none in
            // any pass.
            failures +=
                c.send(Request(CMD_ADD_IF).u32(ATTR_IFINDEX, vk0).u8(ATTR_MODE, 1)).error != 0;
            failures += c.send(Request(CMD_MODIFY).u32(ATTR_IFINDEX, idx).u32(ATTR_LINK_IFINDEX, 0))
                            .error != 0;
            failures += c.send(Request(CMD_MODIFY)
                                   .u32(ATTR_IFINDEX, idx)
                                   .u32(ATTR_LINK_IFINDEX, vk0)
                                   .put(ATTR_HWADDR, mac, 6)
                                   .u32(ATTR_MAC_LEARN, 1))
                            .error != 0;
            failures += c.send(Request(CMD_DEL_IF).u32(ATTR_IFINDEX, vk0)).error != 0;
            failures +=
                c.send(Request(CMD_ADD_IF).u32(ATTR_IFINDEX, vk0).u8(ATTR_MODE, 2)).error != 0;
            failures += c.send(Request(CMD_DELETE).u32(ATTR_IFINDEX, idx)).error != 0;
            failures += c.send(Request(CMD_DEL_IF).u32(ATTR_IFINDEX, 0xffffffff)).error != 0;
            ++loops;
        }
        // The child is reaped only after the parent's own 3 s loop, so both ran for about the same
        // span.
        waitpid(child, nullptr, 0);
        CHECK(loops > 0, loops);
        CHECK_EQ(failures, 0);
        // Session devices are deleted each pass, but the host route replaced each time is removed
        // only here.
        ip("route del 10.9.3.1/32");
    });
}

}  // namespace kivo_test
