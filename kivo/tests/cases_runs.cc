// The runs that boot a guest of their own: the report timer's expiry, which
// waits more than 30 s, and a kernel booted with IPv6 disabled.
#include <arpa/inet.h>
#include <net/ethernet.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "cases.h"
#include "genl_client.h"
#include "guest_util.h"
#include "packet.h"
#include "wire.h"

namespace kivo_test {

namespace {

void load_case(const Env& env) {
    suite().run("load", [&] { REQUIRE(load_module(env.module) == 0); });
}

void unload_case() {
    suite().run("unload", [] {
        CHECK_EQ(unload_module("kivo"), 0);
        CHECK(!exists("/sys/module/kivo"));
    });
}

int attach(GenlSocket& nl, int mode) {
    return attach_only(nl, static_cast<uint32_t>(ifindex("vk0")), mode);
}

// Sends one UDP frame from src and tells whether a report of it arrives.
bool reported(GenlSocket& reports, const char* src) {
    Message m;
    while (reports.receive(m, 0)) {
    }
    client_send(ether(kLinkMac, kStrangerMac, ETH_P_IP, udp_segment(src, "10.8.0.1", 6000, 9, "")));
    while (reports.receive(m, 1500))
        for (const auto& [t, entry] : m.attrs)
            for (const auto& [a, v] : parse_attrs(entry.data(), entry.size()))
                if (a == ATTR_IP_HDR && v.size() == 20 && be32_at(&v[12]) == ntohl(ipv4(src)))
                    return true;
    return false;
}
}  // namespace

void timer_run(const Env& env) {
    load_case(env);
    wire_setup();
    suite().run("the report timer ages a source out and is armed again by its next report", [] {
        GenlSocket nl, reports;
        REQUIRE(nl.resolve("KiVo") && reports.resolve("KiVo"));
        REQUIRE(reports.join(reports.groups["Packet"]) == 0);
        REQUIRE(attach(nl, 1) == 0);
        auto start = std::chrono::steady_clock::now();
        CHECK(reported(reports, "10.20.0.1"));
        // 30 s after that work run the timer's run removes the entry, finds
        // the table empty and stops the timer; the next report starts it
        // again with a new entry.
        std::this_thread::sleep_until(start + std::chrono::seconds(32));
        CHECK(reported(reports, "10.20.0.1"), "after expiry");
        CHECK(!reported(reports, "10.20.0.1"), "repeat limit of the new entry");
    });
    // The timer is armed and the table holds entries.
    unload_case();
}

void noipv6_run(const Env& env) {
    load_case(env);
    wire_setup();
    suite().run("with IPv6 off an IPv6 frame is a failed route lookup", [] {
        GenlSocket nl;
        REQUIRE(nl.resolve("KiVo"));
        Result made = nl.send(Request(CMD_CREATE)
                                  .addr(ATTR_PEER_ADDR, "10.9.0.2")
                                  .u32(ATTR_IFINDEX, static_cast<uint32_t>(ifindex("vk0")))
                                  .put(ATTR_HWADDR, kClientMac, 6));
        REQUIRE(made.error == 0 && !made.replies.empty(), made.error);
        const uint32_t index = made.replies[0].u32(ATTR_IFINDEX);
        const std::string dev = ifname(static_cast<int>(index));
        ip("link set " + dev + " up");

        // A failed lookup is a route that does not leave by the receiving
        // interface: only mode 0 passes the frame.
        struct Row {
            int mode;
            bool pass;
        };
        const Row rows[] = {{0, true}, {1, false}, {2, false}, {3, false}};
        Capture passed("", "vk0", ETH_P_IPV6);
        for (const auto& row : rows) {
            REQUIRE(attach(nl, row.mode) == 0, row.mode);
            passed.drain();
            CHECK_EQ(client_send(ipv6_frame(kStrangerMac, "2001:db8::5")), 0);
            CHECK_EQ(passed.next(ETH_P_IPV6, 0, 500).empty(), !row.pass, "mode ", row.mode);
        }
        // Link-local sources need no route: still matched by MAC.
        uint64_t packets = dev_stat(dev, "rx_packets");
        CHECK_EQ(client_send(ipv6_frame(kClientMac, "fe80::1")), 0);
        CHECK_EQ(wait_stat(dev, "rx_packets", packets + 1), packets + 1);
        CHECK_EQ(nl.send(Request(CMD_DEL_IF).u32(ATTR_IFINDEX, 0xffffffff)).error, 0);
        CHECK_EQ(nl.send(Request(CMD_DELETE).u32(ATTR_IFINDEX, index)).error, 0);
    });
    unload_case();
}

}  // namespace kivo_test
