// What running short of descriptors costs the endpoints, with the program's
// default threads (8 receivers, 8 readers per interface) and a load balancer
// in a peer namespace; not a test, since it runs for minutes. Needs root and
// a private network and mount namespace:
//
//   unshare --net --mount --propagation private skelder_descriptor_bench pairs [SECONDS] 2>LOG
//   unshare --net --mount --propagation private skelder_descriptor_bench flood [SECONDS] 2>LOG
//
// with standard error into a file, whose lines it counts at the end.
// pairs: the soft limit a service gets (1024); a steady endpoint and 60 new
// endpoints at 10 datagrams a second each, each datagram from the next of 16
// source ports. Reports the pairs made, what each wrote of the datagrams that
// reached it, and the lines about missing writer queues.
// flood: new random endpoint IDs at 5,000 a second while no pair fits, a
// sweep every 5 seconds. Reports the resident memory before and after, the
// failure lines per second and the steady endpoint's returns.
//
//   unshare --net --mount --propagation private skelder_descriptor_bench check [PAIRS...]
//
// check: what the descriptor check that precedes every creation costs with
// many pairs: 8 receivers, one reader per interface (2,000 pairs of 8 would
// need more threads than the machine's process numbers), pairs of one flow
// each, made by handing their datagrams to the handler directly. At each
// count of pairs (100 and 1600 unless given; a pair holds 5 descriptors and
// is owed 7 more, so a hard limit of 20,000 admits some 1,650 pairs, and
// 2,000 need 24,000) the check runs 50 times under
// the pair table's lock, as a creation runs it; reports the median and the
// mean time per check.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "GeneveHandler.h"
#include "lb_sim.h"
#include "netns.h"
#include "packets.h"
#include "procfs.h"
#include "utils.h"

namespace {

using brenlo::testing::Bytes;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int THREADS = 8;
constexpr uint64_t STEADY_ID = 0x5eadf;
constexpr uint16_t STEADY_PORT = 45000;
const Bytes STEADY_FLOW =
    brenlo::testing::ipv4Packet("192.0.2.9", "203.0.113.200", 17, 7000, 53, Bytes(16, 's'));
const Bytes NEWCOMER_FLOW =
    brenlo::testing::ipv4Packet("192.0.2.5", "198.51.100.7", 17, 5000, 53, Bytes(8, 'a'));

Bytes datagram(uint64_t id, const Bytes& inner) {
    return brenlo::testing::concat(
        brenlo::testing::geneveHeader(brenlo::testing::providerOptions(id, 0xa77ac4, 1), 0x1234),
        inner);
}

std::string text(in_addr addr) {
    char buffer[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &addr, buffer, sizeof buffer);
    return buffer;
}

// Datagrams of the load balancer from any source port, through one raw
// socket made before the descriptors run short.
class Sender {
public:
    explicit Sender(brenlo::testing::LbSim& lb)
        : lb_(text(lb.lbAddress())), host_(text(lb.hostAddress())) {
        to_.sin_family = AF_INET;
        to_.sin_addr = lb.hostAddress();
        brenlo::testing::ThreadInNetns inside(lb.netns().path());
        raw_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    }
    void from(uint16_t port, const Bytes& datagram) const {
        const Bytes packet =
            brenlo::testing::ipv4Packet(lb_, host_, 17, port, GENEVE_PORT, datagram);
        ::sendto(raw_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to_),
                 sizeof to_);
    }

private:
    std::string lb_, host_;
    sockaddr_in to_{};
    int raw_ = -1;
};

void setSoftLimit(rlim_t soft) {
    rlimit limit;
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

long rssKb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Lines of the log that contain `what`: how many, and the most in one second.
std::pair<int, int> linesPerSecond(const std::string& log, const std::string& what) {
    std::istringstream lines(log);
    std::map<std::string, int> perSecond;
    int total = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.find(what) != std::string::npos) {
            ++total;
            ++perSecond[line.substr(0, 19)];
        }
    int most = 0;
    for (const auto& [second, count] : perSecond) most = std::max(most, count);
    return {total, most};
}

uint64_t written(GeneveHandler& handler, uint64_t id) {
    std::shared_lock guard(handler.tunnelLock);
    auto it = handler.tunnelIn.find(id);
    return it == handler.tunnelIn.end() ? 0 : it->second->pktsOut.load();
}

uint64_t reached(GeneveHandler& handler, uint64_t id, const Bytes& inner) {
    std::shared_mutex* lock;
    FlowCacheV4* cache;
    {
        std::shared_lock guard(handler.tunnelLock);
        auto it = handler.flowCacheV4.find(id);
        if (it == handler.flowCacheV4.end()) return 0;
        cache = &it->second;
        lock = handler.flowCacheV4Locks.find(id)->second.get();
    }
    Bytes copy = inner;
    PacketHeaderV4 key(copy.data(), copy.size());
    std::shared_lock guard(*lock);
    auto it = cache->find(key);
    return it == cache->end() ? 0 : it->second.seenCount;
}

// The steady endpoint: 500 datagrams a second, every one routed back.
class Steady {
public:
    Steady(brenlo::testing::LbSim& lb, const Sender& sender, GeneveHandler& handler)
        : lb_(lb), sender_(sender), datagram_(datagram(STEADY_ID, STEADY_FLOW)) {
        sender_.from(STEADY_PORT, datagram_);
        for (;;) {
            {
                std::shared_lock guard(handler.tunnelLock);
                if (handler.tunnelIn.count(STEADY_ID) != 0) break;
            }
            std::this_thread::sleep_for(10ms);
        }
        brenlo::testing::runOrThrow("ip route add 203.0.113.200/32 dev tno-" + toBase60(STEADY_ID));
        std::this_thread::sleep_for(200ms);
        lb_.drain();
        send_ = std::thread([this] {
            for (auto next = Clock::now(); !stop_; next += 2ms) {
                std::this_thread::sleep_until(next);
                sender_.from(STEADY_PORT, datagram_);
                ++sent_;
            }
        });
        receive_ = std::thread([this] {
            while (!stop_)
                if (lb_.receive(50ms)) ++returned_;
        });
    }
    void stop() {
        stop_ = true;
        send_.join();
        receive_.join();
    }
    int sent() const { return sent_; }
    int returned() const { return returned_; }

private:
    brenlo::testing::LbSim& lb_;
    const Sender& sender_;
    Bytes datagram_;
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0}, returned_{0};
    std::thread send_, receive_;
};

std::string readAll(const std::string& path) {
    std::ifstream file(path);
    std::stringstream all;
    all << file.rdbuf();
    return all.str();
}

// The check's time per creation at each count of pairs in `counts`.
int measureCheck(const std::vector<int>& counts) {
    // As many as the hard limit allows: each pair holds 5 and is owed 7.
    rlimit limit;
    ::getrlimit(RLIMIT_NOFILE, &limit);
    setSoftLimit(limit.rlim_max);
    brenlo::testing::runOrThrow("ip link set lo up");
    auto handler =
        std::make_unique<GeneveHandler>([](std::string, std::string, unsigned long) {},
                                        [](std::string, std::string, unsigned long) {}, 0,
                                        std::vector<int>(THREADS, -1), std::vector<int>(1, -1));
    in_addr from{}, to{};
    ::inet_pton(AF_INET, "10.9.0.1", &from);
    ::inet_pton(AF_INET, "10.9.0.2", &to);
    uint64_t next = 0x100000;
    size_t made = 0;
    for (int count : counts) {
        const auto start = Clock::now();
        for (; made < static_cast<size_t>(count); ++made) {
            Bytes d = datagram(next++, NEWCOMER_FLOW);
            handler->udpReceiverCallback(d.data(), static_cast<ssize_t>(d.size()), &from, 45000,
                                         &to, GENEVE_PORT);
        }
        const double making = std::chrono::duration<double>(Clock::now() - start).count();
        size_t pairs;
        {
            std::shared_lock guard(handler->tunnelLock);
            pairs = handler->tunnelIn.size();
        }
        std::vector<double> times;
        for (int round = 0; round < 50; ++round) {
            std::unique_lock guard(handler->tunnelLock);
            const auto before = Clock::now();
            handler->needRoomForPair();
            times.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - before).count());
        }
        double sum = 0;
        for (double t : times) sum += t;
        std::sort(times.begin(), times.end());
        std::printf(
            "%zu pairs (made in %.1f s): check %.1f us median, %.1f us mean, %.1f-%.1f us\n", pairs,
            making, times[times.size() / 2], sum / static_cast<double>(times.size()), times.front(),
            times.back());
        std::fflush(stdout);
    }
    handler.reset();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "check") {
        std::vector<int> counts;
        for (int i = 2; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
        if (counts.empty()) counts = {100, 1600};
        return measureCheck(counts);
    }
    if (argc < 2 || (std::string(argv[1]) != "pairs" && std::string(argv[1]) != "flood")) {
        std::fprintf(stderr, "usage: %s pairs|flood [SECONDS] | check [PAIRS...]\n", argv[0]);
        return 2;
    }
    const bool flood = std::string(argv[1]) == "flood";
    const int seconds = argc > 2 ? std::atoi(argv[2]) : (flood ? 60 : 20);
    brenlo::testing::runOrThrow("ip link set lo up");
    brenlo::testing::enableForwarding();
    brenlo::testing::LbSim lb;
    const Sender sender(lb);
    rlimit original;
    ::getrlimit(RLIMIT_NOFILE, &original);
    if (!flood) setSoftLimit(1024);

    auto handler = std::make_unique<GeneveHandler>([](std::string, std::string, unsigned long) {},
                                                   [](std::string, std::string, unsigned long) {},
                                                   0, std::vector<int>(THREADS, -1),
                                                   std::vector<int>(THREADS, -1));
    Steady steady(lb, sender, *handler);
    const long rssBefore = rssKb();
    const auto start = Clock::now();
    if (flood) {
        // No room for a pair: every creation fails.
        setSoftLimit(brenlo::testing::limitLeaving(10));
        std::mt19937_64 random(std::random_device{}());
        auto nextSweep = start + 5s;
        for (auto next = start; Clock::now() - start < std::chrono::seconds(seconds);
             next += 10ms) {
            std::this_thread::sleep_until(next);
            for (int i = 0; i < 50; ++i)
                sender.from(static_cast<uint16_t>(40000 + i), datagram(random(), NEWCOMER_FLOW));
            if (Clock::now() >= nextSweep) {
                handler->check();
                nextSweep += 5s;
            }
        }
    } else {
        int round = 0;
        for (auto next = start; Clock::now() - start < std::chrono::seconds(seconds);
             next += 100ms, ++round) {
            std::this_thread::sleep_until(next);
            for (int i = 1; i <= 60; ++i)
                sender.from(static_cast<uint16_t>(47000 + i * 16 + round % 16),
                            datagram(0x1000 + i, NEWCOMER_FLOW));
        }
    }
    steady.stop();
    std::this_thread::sleep_for(300ms);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const long rssAfter = rssKb();

    // Room to read the log with.
    setSoftLimit(original.rlim_cur);
    std::string report;
    char line[512];
    std::snprintf(line, sizeof line, "%s, %.1f s: steady endpoint %d of %d returned (%.1f %%)\n",
                  argv[1], elapsed, steady.returned(), steady.sent(),
                  100.0 * steady.returned() / std::max(1, steady.sent()));
    report += line;
    // Standard error is a file (see the usage above), read here anew.
    const std::string errors = readAll("/proc/self/fd/2");
    if (flood) {
        const auto [lines, most] = linesPerSecond(errors, "Tunnel creation failed");
        size_t tables;
        {
            std::shared_lock guard(handler->tunnelLock);
            tables = handler->flowCacheV4.size();
        }
        std::snprintf(line, sizeof line,
                      "RSS %ld kB before, %ld kB after (%+ld kB); %d failure lines, at most %d in "
                      "a second; %zu endpoints in the flow-cache table\n",
                      rssBefore, rssAfter, rssAfter - rssBefore, lines, most, tables);
        report += line;
    } else {
        std::vector<double> shares;
        int made = 0;
        for (int i = 1; i <= 60; ++i) {
            const uint64_t r = reached(*handler, 0x1000 + i, NEWCOMER_FLOW);
            if (r == 0) continue;
            ++made;
            shares.push_back(100.0 * static_cast<double>(written(*handler, 0x1000 + i)) /
                             static_cast<double>(r));
        }
        std::sort(shares.begin(), shares.end());
        const auto [lines, most] = linesPerSecond(errors, "/dev/net/tun");
        const auto [dispatch, mostDispatch] = linesPerSecond(errors, "dispatch function failed");
        std::snprintf(line, sizeof line,
                      "%d of 60 newcomers got a pair; written/reached per pair: min %.0f %%, "
                      "median %.0f %%, max %.0f %%; %d lines naming /dev/net/tun (at most %d in "
                      "a second, %.1f per second per pair), %d dispatch failure lines\n",
                      made, shares.empty() ? 0 : shares.front(),
                      shares.empty() ? 0 : shares[shares.size() / 2],
                      shares.empty() ? 0 : shares.back(), lines, most,
                      made ? lines / elapsed / made : 0.0, dispatch);
        report += line;
    }
    handler.reset();
    std::fputs(report.c_str(), stdout);
    return 0;
}
