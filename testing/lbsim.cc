// lbsim: plays the load balancer in front of a GENEVE appliance that runs in
// the current network namespace. It makes a peer namespace joined to this one
// by a veth, sends ICMP echo requests of one endpoint from there, encapsulated
// in GENEVE, and reports what comes back re-encapsulated; --exec runs a
// command inside the peer namespace afterwards. Exits 0 when every datagram
// came back with the GENEVE header it was sent with (and the command, if any,
// succeeded). Needs root and a private mount namespace.
#include <arpa/inet.h>
#include <getopt.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "lb_sim.h"
#include "packets.h"

using namespace brenlo::testing;

namespace {

// Printed on an unknown option or a bad --count or --sport; main then exits with 2.
void usage() {
    std::fprintf(
        stderr,
        "usage: lbsim [--host ADDR] [--lb ADDR] [--paxu HEX] [--sport PORT] [--count N]\n"
        "             [--wait SECONDS] [--inner-src ADDR] [--inner-dst ADDR] [--exec CMD]\n");
}

// Formats the four network-order bytes at addr as dotted IPv4.
std::string text(const uint8_t* addr) {
    char buffer[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, addr, buffer, sizeof buffer);
    return buffer;
}

// Reads fixed offsets of an IPv4 header: the version nibble, protocol at byte 9 and TTL at byte 8;
// it takes the header to be 20 bytes long, so the ICMP type is read at byte 20.
std::string describeInner(const uint8_t* p, size_t len) {
    if (len < 20 || (p[0] >> 4) != 4) return "not an IPv4 packet";
    // Protocol 1 is ICMP and type 8 an echo request; len > 20 makes sure byte 20 exists.
    std::string what = p[9] == 1 && len > 20 ? (p[20] == 8 ? "ICMP echo request"
                                                           : "ICMP type " + std::to_string(p[20]))
                                             : "protocol " + std::to_string(p[9]);
    // Bytes 12 to 15 hold the source address and 16 to 19 the destination.
    return what + " " + text(p + 12) + " -> " + text(p + 16) + ", ttl " + std::to_string(p[8]);
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "10.201.0.1", lb = "10.201.0.2", exec;
    std::string innerSrc = "192.0.2.10", innerDst = "198.51.100.20";
    uint64_t paxuId = 0x2b8ee1d4db0c51c4ULL;
    int srcPort = 40001, count = 1, wait = 3;
    const option options[] = {
        {"host", required_argument, nullptr, 'H'},
        {"lb", required_argument, nullptr, 'L'},
        {"paxu", required_argument, nullptr, 'P'},
        {"sport", required_argument, nullptr, 'p'},
        {"count", required_argument, nullptr, 'c'},
        {"wait", required_argument, nullptr, 'w'},
        {"inner-src", required_argument, nullptr, 's'},
        {"inner-dst", required_argument, nullptr, 'd'},
        {"exec", required_argument, nullptr, 'e'},
        {nullptr, 0, nullptr, 0},
    };
    int opt;
    // The empty short-option string accepts long options only; anything else returns '?' and
    // reaches default.
    while ((opt = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        switch (opt) {
            case 'H':
                host = optarg;
                break;
            case 'L':
                lb = optarg;
                break;
            case 'P':
                // strtoull with base 16 stops at the first non-hex character and gives 0 for text
                // without a leading hex digit.
                paxuId = std::strtoull(optarg, nullptr, 16);
                break;
            case 'p':
                // atoi gives 0 for non-numeric text, which the range check below rejects for
                // --sport and --count.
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
            case 'e':
                exec = optarg;
                break;
            default:
                usage();
                return 2;
        }
    }
    // --wait is not checked; 0 or less leaves no time, so the receive loop ends at once.
    if (count < 1 || srcPort < 1 || srcPort > 65535) {
        usage();
        return 2;
    }

    try {
        // Built inside the try, so a failed ip command or namespace setup is reported by the catch
        // below with exit status 1.
        LbSim sim(host, lb);
        Bytes inner = ipv4Packet(innerSrc, innerDst, 1);
        // The header is kept apart from the datagram so that each returned payload can be compared
        // with it byte by byte.
        Bytes header = geneveHeader(providerOptions(paxuId, 0x1122334455667788, 0xc0ffee01));
        Bytes datagram = concat(header, inner);
        std::printf("lbsim: load balancer %s in namespace %s, appliance %s\n", lb.c_str(),
                    sim.netns().name().c_str(), host.c_str());
        // All count copies leave from the same source port, one after another.
        for (int i = 0; i < count; ++i) sim.send(static_cast<uint16_t>(srcPort), datagram);
        std::printf("lbsim: sent %d GENEVE datagram(s) %s:%d -> %s:6081, PAXU ID %llx, inner %s\n",
                    count, lb.c_str(), srcPort, host.c_str(),
                    static_cast<unsigned long long>(paxuId),
                    describeInner(inner.data(), inner.size()).c_str());

        int good = 0;
        // One deadline covers all replies, not each one.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
        while (good < count) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            auto packet = sim.receive(left);
            // Nothing within the remaining time ends the wait, even with fewer than count good
            // replies.
            if (!packet) break;
            const Bytes& p = *packet;
            // The IHL nibble times 4 gives the header length: 0x45 gives 20.
            size_t ipLen = (p[0] & 0x0f) * 4u;
            // The capture sees every UDP datagram in the namespace; those too short to hold a UDP
            // header are skipped without a line.
            if (p.size() < ipLen + 8) continue;
            const uint8_t* udp = p.data() + ipLen;
            const uint8_t* payload = udp + 8;
            size_t payloadLen = p.size() - ipLen - 8;
            // A reply counts only when its UDP payload begins with exactly the GENEVE header that
            // was sent.
            bool sameHeader =
                payloadLen >= header.size() && std::equal(header.begin(), header.end(), payload);
            // skip never exceeds payloadLen, so payloadLen - skip cannot wrap when the payload is
            // shorter than the header.
            size_t skip = std::min(header.size(), payloadLen);
            std::printf(
                "lbsim: came back %s:%d -> %s:%d, outer ttl %d, GENEVE header %s (%zu bytes), "
                "inner %s\n",
                text(p.data() + 12).c_str(), udp[0] << 8 | udp[1], text(p.data() + 16).c_str(),
                udp[2] << 8 | udp[3], p[8],
                sameHeader ? "identical to the one sent" : "DIFFERENT from the one sent",
                header.size(), describeInner(payload + skip, payloadLen - skip).c_str());
            if (sameHeader) ++good;
        }
        std::printf("lbsim: %d of %d came back re-encapsulated\n", good, count);
        std::fflush(stdout);
        // Fewer matching replies than datagrams sent gives exit status 1.
        int status = good == count ? 0 : 1;
        if (!exec.empty()) {
            std::printf("lbsim: in the load balancer's namespace: %s\n", exec.c_str());
            std::fflush(stdout);
            // Runs through ip netns exec in the peer namespace; its output is captured and printed
            // only once it has finished.
            CommandResult r = sim.netns().exec(exec);
            std::fputs(r.output.c_str(), stdout);
            std::printf("\n");
            // A failing command makes the run fail even when every datagram came back.
            if (r.status != 0) status = 1;
        }
        return status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lbsim: %s\n", e.what());
        return 1;
    }
}
