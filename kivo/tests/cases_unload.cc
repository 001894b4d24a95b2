// Unload with every table filled.
#include <cerrno>

#include "cases.h"
#include "genl_client.h"
#include "guest_util.h"

namespace kivo_test {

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
}

}  // namespace kivo_test
