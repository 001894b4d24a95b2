// lbsim: plays the load balancer for a GENEVE appliance. Sends ICMP echo
// requests of one endpoint, encapsulated in GENEVE, and reports what comes
// back re-encapsulated. Exits 0 when every datagram came back with the GENEVE
// header it was sent with.
#include <arpa/inet.h>
#include <getopt.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "lb_peer.h"

using namespace brenlo::testing;

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: lbsim --self ADDR --to ADDR [--paxu HEX] [--sport PORT] [--count N]\n"
                 "             [--wait SECONDS] [--inner-src ADDR] [--inner-dst ADDR]\n");
}

std::string describeInner(const Bytes& inner) {
    if (inner.size() < 20 || (inner[0] >> 4) != 4) return "not an IPv4 packet";
    char src[INET_ADDRSTRLEN], dst[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &inner[12], src, sizeof src);
    inet_ntop(AF_INET, &inner[16], dst, sizeof dst);
    return "IPv4 protocol " + std::to_string(inner[9]) + " " + src + " -> " + dst + ", ttl " +
           std::to_string(inner[8]);
}

}  // namespace

int main(int argc, char** argv) {
    std::string self, to, innerSrc = "192.0.2.10", innerDst = "198.51.100.20";
    uint64_t paxuId = 0x2b8ee1d4db0c51c4ULL;
    int srcPort = 40001, count = 1, wait = 3;
    const option options[] = {
        {"self", required_argument, nullptr, 'S'},
        {"to", required_argument, nullptr, 'T'},
        {"paxu", required_argument, nullptr, 'P'},
        {"sport", required_argument, nullptr, 'p'},
        {"count", required_argument, nullptr, 'c'},
        {"wait", required_argument, nullptr, 'w'},
        {"inner-src", required_argument, nullptr, 's'},
        {"inner-dst", required_argument, nullptr, 'd'},
        {nullptr, 0, nullptr, 0},
    };
    int opt;
    while ((opt = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        switch (opt) {
            case 'S':
                self = optarg;
                break;
            case 'T':
                to = optarg;
                break;
            case 'P':
                paxuId = std::strtoull(optarg, nullptr, 16);
                break;
            case 'p':
                srcPort = std::atoi(optarg);
                break;
            case 'c':
                count = std::atoi(optarg);
                break;
            case 'w':
                wait = std::atoi(optarg);
                break;
            case 's':
                innerSrc = optarg;
                break;
            case 'd':
                innerDst = optarg;
                break;
            default:
                usage();
                return 2;
        }
    }
    if (self.empty() || to.empty() || count < 1) {
        usage();
        return 2;
    }

    try {
        LbPeer peer(self);
        Bytes inner = ipv4Packet(innerSrc, innerDst, 1);
        Bytes datagram = geneveDatagram(paxuId, inner);
        size_t headerLen = datagram.size() - inner.size();
        for (int i = 0; i < count; ++i)
            peer.send(static_cast<uint16_t>(srcPort), to, 6081, datagram);
        std::printf("lbsim: sent %d GENEVE datagram(s) %s:%d -> %s:6081, PAXU ID %llx, inner %s\n",
                    count, self.c_str(), srcPort, to.c_str(),
                    static_cast<unsigned long long>(paxuId), describeInner(inner).c_str());

        int good = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
        while (good < count) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            auto back = peer.receive(left);
            if (!back) break;
            bool sameHeader = back->payload.size() >= headerLen &&
                              Bytes(back->payload.begin(), back->payload.begin() + headerLen) ==
                                  Bytes(datagram.begin(), datagram.begin() + headerLen);
            Bytes backInner(back->payload.begin() + std::min(headerLen, back->payload.size()),
                            back->payload.end());
            std::printf(
                "lbsim: came back %s:%u -> %s:%u, outer ttl %u, GENEVE header %s (%zu bytes), "
                "inner %s\n",
                back->src.c_str(), back->srcPort, back->dst.c_str(), back->dstPort, back->ttl,
                sameHeader ? "identical to the one sent" : "DIFFERENT from the one sent", headerLen,
                describeInner(backInner).c_str());
            if (sameHeader) ++good;
        }
        std::printf("lbsim: %d of %d came back re-encapsulated\n", good, count);
        return good == count ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lbsim: %s\n", e.what());
        return 1;
    }
}
