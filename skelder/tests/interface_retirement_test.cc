// Retiring interfaces from several callers: none waits for another's.
#include <gtest/gtest.h>
#include <net/if.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "InterfaceRetirement.h"
#include "netns.h"
#include "procfs.h"
#include "udpsocket.h"

namespace {

namespace bt = brenlo::testing;
using namespace std::chrono_literals;

std::unique_ptr<TunInterface> interface(
    const std::string& name, TunDispatchCallback dispatch = [](unsigned char*, ssize_t) {}) {
    return std::make_unique<TunInterface>(name, 1500, std::vector<int>{-1}, std::move(dispatch));
}

TEST(Retirements, ACallerWaitsForNoOtherCallersInterfaces) {
    ASSERT_TRUE(bt::inPrivateNetns()) << "run under unshare --net";
    bt::linkUp("lo");
    // Devices that were there before are only joined, so destroying their
    // interfaces waits for each reader's one-second wait, and the first one's
    // for a reader held in its dispatch until the test lets it go: that many
    // at work, one caller's retirements fill every place.
    constexpr int BUSY = 32;
    std::promise<void> letGo;
    std::shared_future<void> released = letGo.get_future().share();
    std::atomic<bool> holding{false};
    std::vector<std::unique_ptr<TunInterface>> joined;
    for (int i = 0; i < BUSY; ++i) {
        const std::string name = "trj" + std::to_string(i);
        bt::runOrThrow("ip tuntap add dev " + name + " mode tun multi_queue");
        joined.push_back(i > 0 ? interface(name) : interface(name, [&](unsigned char*, ssize_t) {
            holding = true;
            released.wait_for(15s);
        }));
    }
    bt::runOrThrow("ip route add 192.0.2.0/24 dev trj0");
    bt::UdpSocket("0.0.0.0").sendTo("192.0.2.1", 9, "held");
    ASSERT_TRUE(bt::waitUntil([&] { return holding.load(); }));
    auto own = interface("trown");

    Retirements retirements;
    retirements.retire(std::move(joined));
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<TunInterface>> mine;
    mine.push_back(std::move(own));
    retirements.retire(std::move(mine));
    const auto took = std::chrono::steady_clock::now() - start;
    letGo.set_value();
    std::printf("the second caller's retirement took %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // Deleting a device takes the kernel some tens of milliseconds, more when
    // other device work on the machine holds its configuration lock; a wait
    // for another caller's interface lasts until the held reader is let go,
    // up to 15 s.
    EXPECT_LT(took, 5s);
    EXPECT_EQ(if_nametoindex("trown"), 0u) << "the caller's device is gone when it returns";

    retirements.finishAll();
    for (int i = 0; i < BUSY; ++i) {
        const std::string name = "trj" + std::to_string(i);
        EXPECT_NE(if_nametoindex(name.c_str()), 0u) << name << " was joined and stays";
        bt::runOrThrow("ip tuntap del dev " + name + " mode tun multi_queue");
    }
}

}  // namespace
