// Cost of taking interface pairs down: one sweep that removes every pair as
// idle, and the teardown of a handler that still holds every pair. Each pair
// is made the way traffic makes it (its first datagram on the UDP road) and
// then written into by every writer thread, so that its ingress interface
// holds one writer queue per receiver, as in service. Needs root; makes its
// own network namespace.
//
//   skelder_removal_bench [PAIRS [TUN_THREADS [WRITERS]]]   (default 100 2 2)
#include <arpa/inet.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "GeneveHandler.h"
#include "netns.h"
#include "packets.h"
#include "utils.h"

namespace {

using brenlo::testing::Bytes;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Setup {
    int pairs, tunThreads, writers;
};

// Makes every pair and gives each writer thread its queue in every ingress
// interface.
void makePairs(GeneveHandler& handler, const Setup& setup) {
    const Bytes inner =
        brenlo::testing::ipv4Packet("192.0.2.5", "198.51.100.7", 17, 5000, 53, Bytes(16, 'a'));
    in_addr src{}, dst{};
    ::inet_pton(AF_INET, "10.201.0.2", &src);
    ::inet_pton(AF_INET, "10.201.0.1", &dst);
    auto send = [&](int paxuId) {
        Bytes dgram = brenlo::testing::concat(
            brenlo::testing::geneveHeader(
                brenlo::testing::providerOptions(static_cast<uint64_t>(paxuId) + 1, 7, 9), 0x1234),
            inner);
        handler.udpReceiverCallback(dgram.data(), static_cast<ssize_t>(dgram.size()), &src, 40000,
                                    &dst, GENEVE_PORT);
    };
    for (int id = 0; id < setup.pairs; ++id) send(id);
    std::vector<std::thread> writers;
    for (int w = 1; w < setup.writers; ++w)
        writers.emplace_back([&] {
            for (int id = 0; id < setup.pairs; ++id) send(id);
        });
    for (auto& t : writers) t.join();
}

std::unique_ptr<GeneveHandler> makeHandler(const Setup& setup, int destroyTimeout) {
    // No receiver threads: the UDP road is driven from the benchmark's own.
    auto handler = std::make_unique<GeneveHandler>(
        [](std::string, std::string, unsigned long) {},
        [](std::string, std::string, unsigned long) {}, destroyTimeout, std::vector<int>{},
        std::vector<int>(static_cast<size_t>(setup.tunThreads), -1));
    const auto start = Clock::now();
    makePairs(*handler, setup);
    std::printf("  made %d pairs in %.0f ms\n", setup.pairs, msSince(start));
    return handler;
}

}  // namespace

int main(int argc, char** argv) {
    const Setup setup{argc > 1 ? std::atoi(argv[1]) : 100, argc > 2 ? std::atoi(argv[2]) : 2,
                      argc > 3 ? std::atoi(argv[3]) : 2};
    if (setup.pairs < 1 || setup.tunThreads < 1 || setup.writers < 1) {
        std::fprintf(stderr, "usage: %s [PAIRS [TUN_THREADS [WRITERS]]]\n", argv[0]);
        return 2;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare (run as root)");
        return 1;
    }
    brenlo::testing::linkUp("lo");
    // Every pair holds 2 x TUN_THREADS reader queues and WRITERS writer queues.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);

    // The idle notices are not what is measured.
    std::cout.setstate(std::ios::failbit);
    std::printf("%d pairs, %d TUN reader threads per interface, %d writer threads\n", setup.pairs,
                setup.tunThreads, setup.writers);

    std::printf("sweep that removes every pair as idle:\n");
    {
        auto handler = makeHandler(setup, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        const auto start = Clock::now();
        handler->check();
        const double ms = msSince(start);
        std::printf("  %.0f ms, %.1f ms per pair\n", ms, ms / setup.pairs);
    }

    std::printf("teardown with every pair in place:\n");
    {
        auto handler = makeHandler(setup, 0);
        const auto start = Clock::now();
        handler.reset();
        const double ms = msSince(start);
        std::printf("  %.0f ms, %.1f ms per pair\n", ms, ms / setup.pairs);
    }
    return 0;
}
