// The namespace tooling itself: a test process must be isolated from the host,
// and a named peer namespace must be reachable over a veth pair.
#include "netns.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace brenlo::testing;

TEST(Netns, TestsRunInAPrivateNetworkNamespace) {
    ASSERT_TRUE(inPrivateNetns());
}

TEST(Netns, PeerNamespaceReachableOverVeth) {
    ASSERT_TRUE(inPrivateNetns());
    NamedNetns peer("peer-test");
    // A veth end in a deleted namespace goes only when the kernel gets round
    // to the namespace, so this end would outlive the test for a while: the
    // pair goes first.
    struct Veth {
        explicit Veth(const NamedNetns& peer) {
            runOrThrow("ip link add vt0 type veth peer name vt1 netns " + peer.name());
        }
        ~Veth() { run("ip link del vt0"); }
    } veth(peer);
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

// A test process that a time-out kills never deletes its named namespace.
TEST(Netns, NameOfAKilledProcessIsNotLeftWhereItsParentSeesIt) {
    ASSERT_TRUE(inPrivateNetns());
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A mount namespace of its own, as ctest gives each test.
        if (unshare(CLONE_NEWNS) != 0) _exit(2);
        try {
            NamedNetns killed("killed" + std::to_string(getpid()));
            if (write(ready[1], "r", 1) != 1) _exit(3);
            pause();
        } catch (...) {
            _exit(4);
        }
        _exit(5);
    }
    close(ready[1]);
    const std::string path = "/run/netns/killed" + std::to_string(child);
    pollfd wait{ready[0], POLLIN, 0};
    char byte = 0;
    const bool made = poll(&wait, 1, 10000) == 1 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(made) << "the child did not make its namespace; status " << status;

    EXPECT_NE(access(path.c_str(), F_OK), 0) << path << " outlived its process";
    unlink(path.c_str());
}

// Run by hand without a mount namespace of its own (`unshare --net` alone), a
// test shares its parent's: a tmpfs over /run/netns there would hide every
// named namespace of the parent's from `ip netns list`, so none is made.
TEST(Netns, NoNamedNamespaceIsMadeInTheParentsMountNamespace) {
    ASSERT_TRUE(inPrivateNetns());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child plays the parent: a mount namespace of its own, shared
        // with the grandchild that tries.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(2);
        auto mountsOnNetns = [] {
            return run("grep -c ' /run/netns ' /proc/self/mountinfo").output;
        };
        const std::string before = mountsOnNetns();
        const pid_t grandchild = fork();
        if (grandchild == 0) {
            try {
                NamedNetns shared("shared" + std::to_string(getpid()));
                _exit(3);
            } catch (const std::exception& e) {
                std::printf("%s\n", e.what());
                _exit(std::string(e.what()).find("private mount namespace") == std::string::npos
                          ? 4
                          : 0);
            }
        }
        int status = 0;
        waitpid(grandchild, &status, 0);
        if (mountsOnNetns() != before) _exit(5);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 6);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // 3: made; 4: refused without saying why; 5: mounted over the parent's
    // /run/netns.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}
