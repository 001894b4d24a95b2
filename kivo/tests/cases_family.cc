// Load, family resolution, the attribute policy and the permission rules.
#include <linux/netlink.h>

#include <cerrno>
#include <cstring>

#include "cases.h"
#include "genl_client.h"
#include "guest_util.h"

namespace kivo_test {

// Runs the family cases in order. The first case unloads the squatting module again and the second
// loads kivo, so every later case resolves the family from the module that the second case loaded.
void family_cases(const Env& env) {
    auto& s = suite();

    s.run("load fails with the family name taken, after banner and notice", [&] {
        // The squatting module has to hold the family name first, so that kivo's registration
        // collides with it.
        REQUIRE(load_module(env.squat) == 0);
        // Only kernel log lines written after this mark are read back, so banners from earlier
        // loads can't satisfy the check.
        kmsg_mark();
        CHECK_EQ(load_module(env.module), -EEXIST);
        std::string log = kmsg_since_mark();
        auto banner = log.find("KiVo session driver v1.11");
        auto notice = log.find("<6>kivo: can't register netlink interface");
        // The banner must come before the notice, which shows that it prints before registration
        // is tried; "<6>" is the kernel's info level prefix.
        CHECK(banner != std::string::npos && notice != std::string::npos && banner < notice, log);
        // A failed init must leave no module directory behind.
        CHECK(!exists("/sys/module/kivo"));
        // Unloading the squatter frees the family name for the next case, which loads kivo for
        // real.
        CHECK_EQ(unload_module("kivo_squat"), 0);
    });

    s.run("load prints the banner and registers KiVo v2 with group Packet", [&] {
        kmsg_mark();
        REQUIRE(load_module(env.module) == 0);
        std::string log = kmsg_since_mark();
        CHECK(log.find("KiVo session driver v1.11") != std::string::npos, log);
        GenlSocket nl;
        REQUIRE(nl.resolve("KiVo"));
        CHECK_EQ(nl.family_version(), 2u);
        CHECK_EQ(nl.groups.size(), 1u);
        CHECK(nl.groups.count("Packet") == 1);
    });

    s.run("noop answers with the bare generic header", [&] {
        GenlSocket nl;
        REQUIRE(nl.resolve("KiVo"));
        Request r(CMD_NOOP);
        r.version = 7;
        Result res = nl.send(r);
        CHECK_EQ(res.error, 0);
        REQUIRE(res.replies.size() == 1u);
        const Message& m = res.replies[0];
        // 20 bytes is a 16-byte netlink header plus a 4-byte generic header, so the reply carries
        // no attributes.
        CHECK_EQ(m.len, 20u);
        CHECK_EQ(int(m.cmd), 0);
        // The reply carries the family's version 2, not the 7 the request sent.
        CHECK_EQ(int(m.version), 2);
        CHECK_EQ(m.type, nl.family());
        CHECK_EQ(m.flags, 0);
    });

    s.run("policy refuses malformed requests", [&] {
        GenlSocket nl;
        REQUIRE(nl.resolve("KiVo"));
        struct Row {
            const char* what;
            Request req;
            int expect;
        };
        // Builds a Request for the command and lets the filler add attributes or fields, so each
        // row can be written inline.
        auto with = [](uint8_t cmd, auto fill) {
            Request r(cmd);
            fill(r);
            return r;
        };
        uint8_t mac7[7] = {1, 2, 3, 4, 5, 6, 7};
        uint8_t two[2] = {0, 1};
        uint8_t eight[8] = {};
        uint8_t eth[14] = {};
        // Most malformed rows expect -EINVAL, but a MAC of the wrong length expects -ERANGE, so
        // the two kinds of refusal are told apart.
        Row rows[] = {
            {"attribute 8 (header only in reports)",
             with(CMD_NOOP, [&](Request& r) { r.put(ATTR_ETH_HDR, eth, 14); }), -EINVAL},
            {"attribute 9", with(CMD_NOOP, [&](Request& r) { r.put(ATTR_IP_HDR, eth, 14); }),
             -EINVAL},
            {"attribute 11", with(CMD_NOOP, [&](Request& r) { r.put(ATTR_ARP_HDR, eth, 14); }),
             -EINVAL},
            {"unknown attribute 12", with(CMD_NOOP, [&](Request& r) { r.u32(12, 1); }), -EINVAL},
            {"attribute 0", with(CMD_NOOP, [&](Request& r) { r.u32(0, 1); }), -EINVAL},
            {"u32 with 2 bytes", with(CMD_DELETE, [&](Request& r) { r.put(ATTR_IFINDEX, two, 2); }),
             -EINVAL},
            {"u32 with 8 bytes",
             with(CMD_DELETE, [&](Request& r) { r.put(ATTR_IFINDEX, eight, 8); }), -EINVAL},
            {"u8 mode with 4 bytes",
             with(CMD_ADD_IF, [&](Request& r) { r.u32(ATTR_IFINDEX, 1).u32(ATTR_MODE, 1); }),
             -EINVAL},
            {"MAC of 7 bytes", with(CMD_CREATE, [&](Request& r) { r.put(ATTR_HWADDR, mac7, 7); }),
             -ERANGE},
            {"trailing bytes",
             with(CMD_NOOP,
                  [&](Request& r) {
                      // Three raw bytes after the attributes are fewer than an attribute header,
                      // so they count as trailing garbage.
                      r.raw({1, 2, 3});
                  }),
             -EINVAL},
            {"reserved byte on command 11",
             with(CMD_DEL_NET,
                  [&](Request& r) {
                      // A nonzero reserved byte is refused on command 11, while the rows for
                      // commands 0 and 10 show it is ignored there.
                      r.reserved = 1;
                      r.addr(ATTR_ADDR, "10.0.0.1");
                  }),
             -EINVAL},
            {"reserved byte on command 0 is ignored",
             with(CMD_NOOP, [&](Request& r) { r.reserved = 9; }), 0},
            {"reserved byte on command 10 is ignored",
             with(CMD_ADD_NET,
                  [&](Request& r) {
                      r.reserved = 9;
                      r.addr(ATTR_ADDR, "10.200.0.0").u32(ATTR_MASK, 0xffff0000);
                  }),
             0},
            {"command 7 has no operation", Request(REP_PKT), -EOPNOTSUPP},
            {"command 4 is dump only", Request(CMD_GET), -EOPNOTSUPP},
            {"dump of command 1",
             with(CMD_CREATE, [&](Request& r) { r.flags = NLM_F_REQUEST | NLM_F_DUMP; }),
             -EOPNOTSUPP},
            {"dump with attribute 8",
             with(CMD_GET,
                  [&](Request& r) {
                      // The dump flag sends CMD_GET down its dump path, and the policy still
                      // refuses attribute 8 there.
                      r.flags = NLM_F_REQUEST | NLM_F_DUMP;
                      r.put(ATTR_ETH_HDR, eth, 14);
                  }),
             -EINVAL},
            {"delete without index", Request(CMD_DELETE), -EINVAL},
            {"modify without index", Request(CMD_MODIFY), -EINVAL},
        };
        // The device count is taken before the rows run, so any row that made a device while being
        // refused shows up afterwards.
        size_t before = kivo_devices().size();
        // Each row's text labels its own failure.
        for (auto& row : rows) CHECK_EQ(nl.send(row.req).error, row.expect, row.what);
        CHECK_EQ(kivo_devices().size(), before, "a refused create made a device");
        CHECK_EQ(nl.send(Request(CMD_DEL_NET).addr(ATTR_ADDR, "0.0.0.0")).error, 0);
    });

    s.run("a 4-byte MAC is accepted", [&] {
        GenlSocket nl;
        REQUIRE(nl.resolve("KiVo"));
        uint8_t mac4[4] = {0xaa, 0xbb, 0xcc, 0xdd};
        // A 4-byte MAC passes, while the 7-byte one above got -ERANGE.
        Result r = nl.send(Request(CMD_CREATE).put(ATTR_HWADDR, mac4, 4));
        CHECK_EQ(r.error, 0);
        REQUIRE(r.replies.size() == 1u);
        CHECK_EQ(
            nl.send(Request(CMD_DELETE).u32(ATTR_IFINDEX, r.replies[0].u32(ATTR_IFINDEX))).error,
            0);
    });

    s.run("administrator commands need CAP_NET_ADMIN; noop, dump open", [&] {
        struct Row {
            uint8_t cmd;
            int expect;
        };
        const Row rows[] = {{CMD_NOOP, 0},
                            {CMD_CREATE, -EPERM},
                            {CMD_DELETE, -EPERM},
                            {CMD_MODIFY, -EPERM},
                            {CMD_ADD_IF, -EPERM},
                            {CMD_DEL_IF, -EPERM},
                            {CMD_ADD_EXCLUDE, -EPERM},
                            {CMD_DEL_EXCLUDE, -EPERM},
                            {CMD_ADD_NET, -EPERM},
                            {CMD_DEL_NET, -EPERM}};
        for (const auto& row : rows) {
            // The lambda runs without privilege and its int comes back as the result; -1000 keeps
            // a failed resolve apart from any errno.
            int got = unprivileged([&] {
                GenlSocket nl;
                if (!nl.resolve("KiVo")) return -1000;
                Request r(row.cmd);
                r.u32(ATTR_IFINDEX, 1);
                if (row.cmd == CMD_ADD_NET) r.u32(ATTR_MASK, 0);
                if (row.cmd >= CMD_ADD_EXCLUDE || row.cmd == CMD_NOOP) r.attrs.clear();
                if (row.cmd >= CMD_ADD_EXCLUDE) r.addr(ATTR_ADDR, "10.1.1.1");
                if (row.cmd == CMD_ADD_NET) r.u32(ATTR_MASK, 0);
                return nl.send(r).error;
            });
            CHECK_EQ(got, row.expect, "command ", int(row.cmd));
        }
        // Dumps need no capability, so an unprivileged dump of CMD_GET must succeed.
        int dump = unprivileged([] {
            GenlSocket nl;
            if (!nl.resolve("KiVo")) return -1000;
            return nl.dump(CMD_GET).error;
        });
        CHECK_EQ(dump, 0);
    });

    s.run("only administrators may subscribe to Packet", [&] {
        GenlSocket nl;
        REQUIRE(nl.resolve("KiVo"));
        // The group id is looked up by name from what resolve filled in.
        uint32_t group = nl.groups["Packet"];
        CHECK_EQ(nl.join(group), 0);
        // The unprivileged socket joins the same group id and must get -EPERM.
        int got = unprivileged([group] {
            GenlSocket u;
            return u.join(group);
        });
        CHECK_EQ(got, -EPERM);
    });
}

}  // namespace kivo_test
