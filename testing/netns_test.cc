// The namespace tooling itself: a test process must be isolated from the host,
// and a named peer namespace must be reachable over a veth pair.
#include "netns.h"

#include <gtest/gtest.h>

using namespace brenlo::testing;

TEST(Netns, TestsRunInAPrivateNetworkNamespace) {
    ASSERT_TRUE(inPrivateNetns());
}

TEST(Netns, PeerNamespaceReachableOverVeth) {
    ASSERT_TRUE(inPrivateNetns());
    NamedNetns peer("peer-test");
    runOrThrow("ip link add vt0 type veth peer name vt1 netns " + peer.name());
    runOrThrow("ip addr add 192.0.2.1/24 dev vt0");
    linkUp("vt0");
    ASSERT_EQ(peer.exec("ip addr add 192.0.2.2/24 dev vt1").status, 0);
    ASSERT_EQ(peer.exec("ip link set vt1 up").status, 0);
    EXPECT_EQ(run("ping -c1 -W2 192.0.2.2 >/dev/null").status, 0);
    {
        ThreadInNetns inside(peer.path());
        EXPECT_NE(run("ip -o link show vt1").output.find("vt1"), std::string::npos);
    }
    EXPECT_EQ(run("ip link show vt1 2>/dev/null").status, 1);
}
