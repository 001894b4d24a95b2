// Shared set-up of the packet handler tests: the test runs in a private
// network namespace with forwarding on, and a simulated load balancer in a
// peer namespace sends GENEVE datagrams to the handler and captures returns.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "GeneveHandler.h"
#include "lb_sim.h"
#include "netns.h"
#include "packets.h"
#include "udpsocket.h"
#include "utils.h"

namespace handler_test {

using brenlo::testing::Bytes;
using namespace std::chrono_literals;

// Attachment id and VNI every test datagram carries; tests vary the cookie.
constexpr uint64_t ATTACHMENT = 0xa77ac4;
constexpr uint32_t VNI = 0x1234;

// GENEVE header of the load balancer for an endpoint, protocol from the inner
// packet's version.
inline Bytes geneveFor(uint64_t paxuId, uint32_t cookie, const Bytes& inner) {
    const uint16_t protocol = (!inner.empty() && (inner[0] >> 4) == 6) ? 0x86DD : 0x0800;
    return brenlo::testing::geneveHeader(
        brenlo::testing::providerOptions(paxuId, ATTACHMENT, cookie), VNI, protocol);
}

inline Bytes datagram(uint64_t paxuId, const Bytes& inner, uint32_t cookie = 1) {
    return brenlo::testing::concat(geneveFor(paxuId, cookie, inner), inner);
}

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

inline bool linkExists(const std::string& name) {
    return brenlo::testing::run("ip link show dev " + name + " >/dev/null 2>&1").status == 0;
}

inline int linkMtu(const std::string& name) {
    // /sys shows the host's interfaces here, so ask ip.
    const std::string line = brenlo::testing::runOrThrow("ip -o link show dev " + name);
    const size_t at = line.find(" mtu ");
    return at == std::string::npos ? -1 : std::stoi(line.substr(at + 5));
}

// Names of the tunnel interfaces of the namespace ("tni-..." and "tno-...").
inline std::string tunnelLinks() {
    return brenlo::testing::run(
               "ip -o link show 2>/dev/null | cut -d' ' -f2 | cut -d@ -f1 | tr -d : | grep "
               "'^tn[io]-' | sort "
               "| tr '\\n' ' '")
        .output;
}

inline size_t threadCount() {
    return std::stoul(
        brenlo::testing::runOrThrow("ls /proc/" + std::to_string(::getpid()) + "/task | wc -l"));
}

// Sends one UDP datagram from this namespace (the appliance itself), from
// `from`:srcPort to dst:9, so that the stack routes it by its own tables.
inline void sendFromAppliance(const std::string& from, uint16_t srcPort, const std::string& dst) {
    brenlo::testing::UdpSocket(from, srcPort).sendTo(dst, 9, "x");
}

// Redirects standard error into a file for its lifetime (file-level, so the
// handler's threads may write at any time).
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        ::unlink(path_.c_str());
    }
    std::string text() const {
        std::ifstream file(path_);
        std::stringstream all;
        all << file.rdbuf();
        return all.str();
    }

private:
    std::string path_ = "/tmp/skelder_handler_test." + std::to_string(::getpid()) + ".err";
    int saved_ = -1;
};

// Records the hook calls of a handler.
class Hooks {
public:
    struct Call {
        std::string in, out;
        unsigned long paxuId;
        bool ingressExisted;  // whether the ingress interface existed during the call
    };

    HookCallback create() {
        return [this](std::string in, std::string out, unsigned long id) {
            add(created_, std::move(in), std::move(out), id);
        };
    }
    HookCallback destroy() {
        return [this](std::string in, std::string out, unsigned long id) {
            add(destroyed_, std::move(in), std::move(out), id);
        };
    }
    std::vector<Call> created() const {
        std::lock_guard guard(mutex_);
        return created_;
    }
    std::vector<Call> destroyed() const {
        std::lock_guard guard(mutex_);
        return destroyed_;
    }

    void clear() {
        std::lock_guard guard(mutex_);
        created_.clear();
        destroyed_.clear();
    }

private:
    void add(std::vector<Call>& calls, std::string in, std::string out, unsigned long id) {
        const bool existed = linkExists(in);
        std::lock_guard guard(mutex_);
        calls.push_back({std::move(in), std::move(out), id, existed});
    }

    mutable std::mutex mutex_;
    std::vector<Call> created_, destroyed_;
};

// A copy of the flow record of `key` in an endpoint's cache, taken under the
// cache's lock.
template <class Key>
std::optional<FlowRecord> findFlow(GeneveHandler& handler, uint64_t paxuId, Key key) {
    std::shared_mutex* lock;
    std::unordered_map<Key, FlowRecord>* cache;
    {
        std::shared_lock guard(handler.tunnelLock);
        if constexpr (std::is_same_v<Key, PacketHeaderV4>) {
            auto it = handler.flowCacheV4.find(paxuId);
            if (it == handler.flowCacheV4.end()) return std::nullopt;
            cache = &it->second;
            lock = handler.flowCacheV4Locks.find(paxuId)->second.get();
        } else {
            auto it = handler.flowCacheV6.find(paxuId);
            if (it == handler.flowCacheV6.end()) return std::nullopt;
            cache = &it->second;
            lock = handler.flowCacheV6Locks.find(paxuId)->second.get();
        }
    }
    std::shared_lock guard(*lock);
    auto it = cache->find(key);
    if (it == cache->end()) return std::nullopt;
    return it->second;
}

template <class Key>
Key keyOf(const Bytes& packet) {
    Bytes copy = packet;
    return Key(copy.data(), copy.size());
}

inline size_t flowCount(GeneveHandler& handler, uint64_t paxuId) {
    std::shared_lock guard(handler.tunnelLock);
    size_t count = 0;
    if (auto it = handler.flowCacheV4.find(paxuId); it != handler.flowCacheV4.end()) {
        std::shared_lock cacheGuard(*handler.flowCacheV4Locks.find(paxuId)->second);
        count += it->second.size();
    }
    if (auto it = handler.flowCacheV6.find(paxuId); it != handler.flowCacheV6.end()) {
        std::shared_lock cacheGuard(*handler.flowCacheV6Locks.find(paxuId)->second);
        count += it->second.size();
    }
    return count;
}

inline bool hasPair(GeneveHandler& handler, uint64_t paxuId) {
    std::shared_lock guard(handler.tunnelLock);
    return handler.tunnelIn.count(paxuId) == 1 && handler.tunnelOut.count(paxuId) == 1;
}

// Base of every handler test program: one namespace set-up and one simulated
// load balancer for the whole program.
class HandlerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(brenlo::testing::inPrivateNetns()) << "run under unshare --net --mount";
        brenlo::testing::linkUp("lo");
        brenlo::testing::enableForwarding();
        lb_ = new brenlo::testing::LbSim();
    }
    static void TearDownTestSuite() {
        delete lb_;
        lb_ = nullptr;
    }

    std::unique_ptr<GeneveHandler> makeHandler(int destroyTimeout = 0, int udpThreads = 1,
                                               int tunThreads = 1) {
        return std::make_unique<GeneveHandler>(hooks_.create(), hooks_.destroy(), destroyTimeout,
                                               std::vector<int>(udpThreads, -1),
                                               std::vector<int>(tunThreads, -1));
    }

    // Sends the first datagram of a pair and waits until the handler has
    // made the pair and run its create hook.
    void createPair(GeneveHandler& handler, uint64_t paxuId, const Bytes& inner,
                    uint16_t srcPort = 40000) {
        auto hookCalls = [&] {
            size_t n = 0;
            for (const auto& call : hooks_.created()) n += call.paxuId == paxuId;
            return n;
        };
        const size_t before = hookCalls();
        lb().send(srcPort, datagram(paxuId, inner));
        ASSERT_TRUE(eventually([&] { return hasPair(handler, paxuId) && hookCalls() > before; }));
    }

    static brenlo::testing::LbSim& lb() { return *lb_; }

    Hooks hooks_;
    static inline brenlo::testing::LbSim* lb_ = nullptr;
};

}  // namespace handler_test
