// Unload with every table filled; lower devices that go away under the
// module; unload while reports flow.
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
// Child process that sends UDP frames of ever new IPv4 sources out of dev,
// pausing pause_us after each, until it is killed or dev is gone.
pid_t flood(const std::string& dev, unsigned pause_us = 0) {
    pid_t child = fork();
    if (child != 0) return child;
    int fd = socket(AF_PACKET, SOCK_RAW, 0);
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_IP);
    sll.sll_ifindex = static_cast<int>(if_nametoindex(dev.c_str()));
    sll.sll_halen = 6;
    std::memset(sll.sll_addr, 0xff, 6);
    const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const uint8_t stranger[6] = {0x02, 0, 0, 0, 0x0e, 0x02};
    for (unsigned i = 0;; ++i) {
        std::string src = "10.50." + std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255);
        Bytes f = ether(broadcast, stranger, ETH_P_IP,
                        udp_segment(src.c_str(), "10.8.0.1", 6000, 9, "flood"));
        if (sendto(fd, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&sll), sizeof(sll)) < 0 &&
            errno != ENOBUFS)
            _exit(0);
        if (pause_us) usleep(pause_us);
    }
}

void stop(pid_t child) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

int add_if(const std::string& dev, int mode) {
    GenlSocket nl;
    if (!nl.resolve("KiVo")) return -ENOENT;
    return nl
        .send(Request(CMD_ADD_IF)
                  .u32(ATTR_IFINDEX, static_cast<uint32_t>(ifindex(dev)))
                  .u8(ATTR_MODE, static_cast<uint8_t>(mode)))
        .error;
}

int del_if(uint32_t index) {
    GenlSocket nl;
    if (!nl.resolve("KiVo")) return -ENOENT;
    return nl.send(Request(CMD_DEL_IF).u32(ATTR_IFINDEX, index)).error;
}

int del_all_if() {
    return del_if(0xffffffff);
}

// Unloads kivo in a child; its result, or 1 when it has not returned within
// limit_ms (the child is then left where it hangs).
int unload_within(int limit_ms) {
    pid_t child = fork();
    if (child == 0) _exit(unload_module("kivo") == 0 ? 0 : 2);
    for (int waited = 0; waited < limit_ms; waited += 50) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) return WEXITSTATUS(status);
        if (waited == 0) CHECK_EQ(sh("timeout 5 /iproute/ip netns add dw"), 0, "while unloading");
        usleep(50000);
    }
    return 1;
}

bool wait_for_path(const std::string& path, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms && !exists(path); waited += 50) usleep(50000);
    return exists(path);
}
}  // namespace

void unload_cases(const Env& env) {
    suite().run("unload with every table filled leaves nothing behind", [&] {
        {
            GenlSocket nl;
            REQUIRE(nl.resolve("KiVo"));
            const uint32_t vk0 = static_cast<uint32_t>(ifindex("vk0"));
            uint8_t mac[6] = {2, 0, 0, 0, 0x0c, 0x02};
            CHECK_EQ(nl.send(Request(CMD_CREATE)
                                 .addr(ATTR_PEER_ADDR, "10.9.0.2")
                                 .u32(ATTR_IFINDEX, vk0)
                                 .put(ATTR_HWADDR, mac, 6))
                         .error,
                     0);
            CHECK_EQ(nl.send(Request(CMD_ADD_IF).u32(ATTR_IFINDEX, vk0).u8(ATTR_MODE, 1)).error, 0);
            CHECK_EQ(nl.send(Request(CMD_ADD_EXCLUDE).addr(ATTR_ADDR, "10.1.2.3")).error, 0);
            CHECK_EQ(
                nl.send(Request(CMD_ADD_NET).addr(ATTR_ADDR, "10.0.0.0").u32(ATTR_MASK, 0xff000000))
                    .error,
                0);
            CHECK(kivo_devices().size() > 100, kivo_devices().size());
        }
        CHECK_EQ(unload_module("kivo"), 0);
        CHECK(kivo_devices().empty(), kivo_devices().size());
        CHECK(!exists("/sys/module/kivo"));

        // The lower interface's receive handler is free again.
        REQUIRE(load_module(env.module) == 0);
        {
            GenlSocket nl;
            REQUIRE(nl.resolve("KiVo"));
            CHECK_EQ(
                nl.send(
                      Request(CMD_ADD_IF).u32(ATTR_IFINDEX, static_cast<uint32_t>(ifindex("vk0"))))
                    .error,
                0);
        }
        CHECK_EQ(unload_module("kivo"), 0);
        // No reference on the link is left: it goes away at once.
        CHECK_EQ(sh("timeout 10 /iproute/ip link del vk0"), 0);
    });

    suite().run("a deleted lower device leaves an entry that delete-interface -1 removes", [&] {
        REQUIRE(load_module(env.module) == 0);
        ip("link add vw0 type veth peer name vw1");
        CHECK_EQ(add_if("vw0", 2), 0);
        CHECK_EQ(ip("link del vw0"), 0);
        CHECK_EQ(del_all_if(), 0);
        CHECK_EQ(unload_module("kivo"), 0);
    });

    suite().run("a namespace dismantled with an attached device keeps no handler", [&] {
        for (bool del_if_first : {false, true}) {
            REQUIRE(load_module(env.module) == 0);
            // Holds the dismantled namespace out of the namespace list, its
            // devices still up, for 2 s.
            REQUIRE(load_module(env.squat, "family=0 hold_netns_ms=2000") == 0);
            ip("netns add dz");
            ip("link add vd0 type veth peer name vd1");
            // Mode 0: no report work that would keep unload waiting.
            CHECK_EQ(add_if("vd0", 0), 0);
            ip("link set vd0 netns dz");
            ip("-n dz link set vd0 up");
            ip("link set vd1 up");
            pid_t child = flood("vd1", 1000);
            ip("netns del dz");
            usleep(300000);
            // Frames keep arriving on vd0 while the entry, then the module,
            // are freed.
            if (del_if_first) CHECK_EQ(del_all_if(), 0);
            CHECK_EQ(unload_module("kivo"), 0);
            usleep(500000);
            stop(child);
            CHECK_EQ(unload_module("kivo_squat"), 0);
        }
    });

    suite().run("unload frees sessions whose link a dismantled namespace waits for", [&] {
        // The namespace of the link's peer is deleted, or the link itself is
        // moved into it first: either way its teardown unregisters the link
        // and waits for the session's reference, holding the namespace lock.
        for (const char* moved : {"vl1", "vl0"}) {
            REQUIRE(load_module(env.module) == 0);
            ip("netns add dl");
            ip("link add vl0 type veth peer name vl1");
            {
                GenlSocket nl;
                REQUIRE(nl.resolve("KiVo"));
                Result made =
                    nl.send(Request(CMD_CREATE)
                                .addr(ATTR_PEER_ADDR, "10.9.5.2")
                                .u32(ATTR_IFINDEX, static_cast<uint32_t>(ifindex("vl0"))));
                REQUIRE(made.error == 0, made.error);
            }
            ip(std::string("link set ") + moved + " netns dl");
            ip("netns del dl");
            usleep(300000);
            // Returning means the teardown has finished: it holds the lock
            // that unload waits for until the link is free.
            const int unloaded = unload_within(10000);
            REQUIRE(unloaded == 0, "unload with ", moved, " moved");
            CHECK_EQ(sh("timeout 5 /iproute/ip netns add dn"), 0, "after unloading");
            ip("netns del dw");
            ip("netns del dn");
            CHECK(kivo_devices().empty(), kivo_devices().size());
            CHECK(!exists("/sys/class/net/vl0") && !exists("/sys/class/net/vl1"));
        }
    });

    suite().run("a NIC back from a dismantled namespace attaches and detaches as if new", [&] {
        // e1000 has no link operations: deleting its namespace moves it back.
        REQUIRE(exists("/sys/class/net/eth0"));
        for (bool detach_meanwhile : {false, true}) {
            REQUIRE(load_module(env.module) == 0);
            if (detach_meanwhile)
                REQUIRE(load_module(env.squat, "family=0 hold_netns_ms=1000") == 0);
            CHECK_EQ(add_if("eth0", 0), 0);
            ip("netns add de");
            ip("link set eth0 netns de");
            ip("netns del de");
            // A delete-interface while the dismantling namespace hides the
            // device races with the pre-exit method for the entry.
            if (detach_meanwhile) {
                usleep(300000);
                CHECK_EQ(del_all_if(), 0);
            }
            REQUIRE(wait_for_path("/sys/class/net/eth0", 5000), "eth0 not back");
            const uint32_t eth0 = static_cast<uint32_t>(ifindex("eth0"));
            for (int round = 1; round <= 2; ++round) {
                CHECK_EQ(add_if("eth0", 0), 0, "add, round ", round);
                CHECK_EQ(del_if(eth0), 0, "delete, round ", round);
            }
            CHECK_EQ(unload_module("kivo"), 0);
            if (detach_meanwhile) CHECK_EQ(unload_module("kivo_squat"), 0);
        }
    });

    suite().run("no report leaves once the family is gone", [&] {
        REQUIRE(load_module(env.module) == 0);
        ip("link add vu0 type veth peer name vu1");
        ip("link set vu0 up");
        ip("link set vu1 up");
        CHECK_EQ(add_if("vu0", 1), 0);
        GenlSocket probe;
        REQUIRE(probe.resolve("KiVo"));
        const uint16_t family = probe.family();
        const uint32_t group = probe.groups["Packet"];
        pid_t child = flood("vu1");
        usleep(300000);
        int unloaded = 1;
        std::thread unload([&] { unloaded = unload_module("kivo"); });
        while (probe.resolve("KiVo")) {
        }
        // The group's number is free now: anyone may join it and would get
        // whatever is still sent to it.
        GenlSocket late;
        CHECK_EQ(late.join(group), 0);
        int stale = 0;
        Message m;
        while (late.receive(m, 500)) stale += m.type == family;
        unload.join();
        stop(child);
        CHECK_EQ(unloaded, 0);
        CHECK_EQ(stale, 0, "reports sent after the family was unregistered");
        ip("link del vu0");
    });
}

}  // namespace kivo_test
