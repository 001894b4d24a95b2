// The example hook on its own, as skelder calls it, in a private network and
// mount namespace with a /run of its own: the routing table of each endpoint.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "netns.h"
#include "utils.h"

namespace {

using brenlo::testing::run;
using brenlo::testing::runOrThrow;

struct Endpoint {
    std::string in, out, id;
};

Endpoint endpoint(uint64_t paxuId) {
    char id[24];
    std::snprintf(id, sizeof id, "%017lx", static_cast<unsigned long>(paxuId));
    return {"tni-" + toBase60(paxuId), "tno-" + toBase60(paxuId), id};
}

std::string hookLine(const char* op, const Endpoint& e) {
    return std::string("/bin/sh ") + EXAMPLE_HOOK + " " + op + " " + e.in + " " + e.out + " " +
           e.id;
}

// The table that the rule for traffic from `in` points at ("" when none).
std::string tableOf(const std::string& in) {
    std::string table = run("ip -4 rule show iif " + in + " | sed -n 's/.*lookup //p'").output;
    if (!table.empty() && table.back() == '\n') table.pop_back();
    return table;
}

// The device of the default route of a table ("" when none).
std::string defaultRoute(const std::string& table) {
    return run("ip -4 route show table " + table +
               " 2>&1 | sed -n 's/^default dev \\([^ ]*\\).*/\\1/p'")
        .output;
}

class ExampleHook : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(brenlo::testing::inPrivateNetns()) << "needs root in private namespaces";
        runOrThrow("mount -t tmpfs skelder-hook-test /run");
    }
    void TearDown() override { run("umount -l /run"); }

    void makeDevices(const Endpoint& e) {
        for (const std::string& dev : {e.in, e.out})
            runOrThrow("ip tuntap add dev " + dev + " mode tun && ip link set " + dev + " up");
    }
};

TEST_F(ExampleHook, EndpointsSharingTheLow24BitsGetTablesOfTheirOwn) {
    const Endpoint a = endpoint(0x1000000abcdefULL), b = endpoint(0x2000000abcdefULL);
    makeDevices(a);
    makeDevices(b);
    ASSERT_EQ(run(hookLine("CREATE", a)).status, 0);
    ASSERT_EQ(run(hookLine("CREATE", b)).status, 0);
    const std::string tableA = tableOf(a.in), tableB = tableOf(b.in);
    ASSERT_FALSE(tableA.empty());
    ASSERT_FALSE(tableB.empty());
    EXPECT_NE(tableA, tableB);
    EXPECT_EQ(defaultRoute(tableA), a.out + "\n");
    EXPECT_EQ(defaultRoute(tableB), b.out + "\n");

    // The second one going leaves the first one's rule and route alone.
    ASSERT_EQ(run(hookLine("DESTROY", b)).status, 0);
    EXPECT_EQ(tableOf(b.in), "");
    EXPECT_EQ(tableOf(a.in), tableA);
    EXPECT_EQ(defaultRoute(tableA), a.out + "\n");

    // Its number is free again and goes to the next endpoint.
    const Endpoint c = endpoint(0x3000000abcdefULL);
    makeDevices(c);
    ASSERT_EQ(run(hookLine("CREATE", c)).status, 0);
    EXPECT_EQ(tableOf(c.in), tableB);
    EXPECT_EQ(defaultRoute(tableB), c.out + "\n");
}

TEST_F(ExampleHook, EndpointsCreatedAtOnceGetDistinctTables) {
    std::vector<Endpoint> endpoints;
    std::string together;
    for (uint64_t n = 1; n <= 12; ++n) {
        endpoints.push_back(endpoint(n << 40 | 0x77));
        makeDevices(endpoints.back());
        together += hookLine("CREATE", endpoints.back()) + " & ";
    }
    ASSERT_EQ(run(together + "wait").status, 0);
    std::vector<std::string> tables;
    for (const Endpoint& e : endpoints) tables.push_back(tableOf(e.in));
    std::sort(tables.begin(), tables.end());
    EXPECT_EQ(std::unique(tables.begin(), tables.end()), tables.end());
    EXPECT_EQ(tables.front(), "1000");
    EXPECT_EQ(tables.back(), "1011");
}

TEST_F(ExampleHook, NoFreeTableFailsLoudlyAndAddsNoRule) {
    // Every number of the range is held by a live endpoint.
    runOrThrow("mkdir -p /run/skelder-tunnel-hook");
    for (int table = 1000; table <= 1999; ++table)
        std::ofstream("/run/skelder-tunnel-hook/" + std::to_string(table) + "-held")
            << table << "\n";
    const Endpoint e = endpoint(0xfeed);
    makeDevices(e);
    const auto result = run(hookLine("CREATE", e) + " 2>&1");
    EXPECT_NE(result.status, 0);
    EXPECT_EQ(result.output,
              "tunnel-hook: no free routing table in 1000-1999 for " + e.in + " (" + e.id + ")\n");
    EXPECT_EQ(tableOf(e.in), "");
}

}  // namespace
