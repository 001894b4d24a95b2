// The floor for the forwarding benchmark: a forwarder that makes the system
// calls of the tunnel handler's packet path and nothing else. Same thread
// layout (one receiver thread per UDP socket sharing the port; per endpoint an
// ingress and an egress multi-queue TUN device with one reader thread per
// queue; each receiver writes through its own queue), same waits (a readiness
// wait, then a non-blocking drain of the socket; one wait and one read per
// TUN packet), but no parsing beyond fixed offsets of the benchmark's own
// packets, no lock and no allocation after start-up.
//
//   skelder_floor --threads N --ids HEX[,HEX...] --peer ADDR [--hook CMD]
//
// The hook is called like the handler's create hook (CREATE ingress egress
// id) once both devices of an endpoint exist. Runs until SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "packets.h"
#include "utils.h"
#include "wire.h"

namespace {

using fwdbench::GENEVE_LEN;
using fwdbench::OUTER_LEN;

constexpr size_t MAX_ENDPOINTS = 8;
constexpr size_t BUFFER_SIZE = 65535;

[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

int attachQueue(const std::string& name) {
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) fail("open /dev/net/tun");
    ifreq req{};
    req.ifr_flags = IFF_TUN | IFF_MULTI_QUEUE | IFF_NO_PI;
    std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &req) < 0) fail("TUNSETIFF " + name);
    return fd;
}

void bringUp(const std::string& name) {
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) fail("socket");
    ifreq req{};
    std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(sock, SIOCGIFFLAGS, &req) < 0) fail("SIOCGIFFLAGS " + name);
    req.ifr_flags = static_cast<short>((req.ifr_flags | IFF_UP | IFF_RUNNING) & ~IFF_POINTOPOINT);
    if (ioctl(sock, SIOCSIFFLAGS, &req) < 0) fail("SIOCSIFFLAGS " + name);
    req.ifr_mtu = fwdbench::TUN_MTU;
    if (ioctl(sock, SIOCSIFMTU, &req) < 0) fail("SIOCSIFMTU " + name);
    close(sock);
}

struct Endpoint {
    uint64_t id = 0;
    std::string ingress, egress;
    unsigned char geneve[GENEVE_LEN] = {};
    std::vector<int> readerQueues;  // ingress queues, then egress queues
};

struct Floor {
    int threads = 1;
    in_addr_t peer = 0;
    int rawSock = -1;
    size_t endpointCount = 0;
    Endpoint endpoints[MAX_ENDPOINTS];
};

// Receiver: readiness wait, then drain the socket, each datagram written
// through this thread's own queue of the endpoint's ingress device.
void receiver(const Floor& floor, int sock, const std::vector<int>& writeQueues) {
    static thread_local unsigned char buffer[BUFFER_SIZE];
    static thread_local unsigned char control[2048];
    sockaddr_storage source{};
    iovec iov{buffer, BUFFER_SIZE - 1};
    msghdr msg{};
    for (;;) {
        pollfd p{sock, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0 || !(p.revents & POLLIN)) continue;
        for (;;) {
            msg.msg_name = &source;
            msg.msg_namelen = sizeof source;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            ssize_t n = recvmsg(sock, &msg, MSG_DONTWAIT);
            if (n <= 0) break;
            if (static_cast<size_t>(n) <= GENEVE_LEN) continue;
            const uint64_t id = fwdbench::loadBig64(buffer + fwdbench::ENDPOINT_ID_AT);
            for (size_t e = 0; e < floor.endpointCount; ++e) {
                if (floor.endpoints[e].id == id) {
                    (void)!write(writeQueues[e], buffer + GENEVE_LEN, n - GENEVE_LEN);
                    break;
                }
            }
        }
    }
}

// Reader: one wait and one read per packet, read straight behind the room for
// the outer headers and the endpoint's GENEVE header, sent back on the raw
// socket to the inner packet's UDP source port (the generator sends each flow
// from the port that its inner packet carries).
void reader(const Floor& floor, const Endpoint& endpoint, int queue) {
    static thread_local unsigned char buffer[OUTER_LEN + GENEVE_LEN + BUFFER_SIZE];
    unsigned char* const inner = buffer + OUTER_LEN + GENEVE_LEN;
    std::memcpy(buffer + OUTER_LEN, endpoint.geneve, GENEVE_LEN);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = floor.peer;
    for (;;) {
        pollfd p{queue, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0 || !(p.revents & POLLIN)) continue;
        ssize_t n = read(queue, inner, BUFFER_SIZE - 1);
        if (n <= 0) continue;
        const uint16_t port = n >= 22 ? fwdbench::loadBig16(inner + 20) : fwdbench::TUNNEL_PORT;
        const size_t payload = GENEVE_LEN + static_cast<size_t>(n);
        fwdbench::writeOuterHeaders(buffer, 0, floor.peer, port, fwdbench::TUNNEL_PORT, payload);
        (void)sendto(floor.rawSock, buffer, payload + OUTER_LEN, 0,
                     reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
}

int receiverSocket() {
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (sock < 0 || setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
        setsockopt(sock, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0) {
        fail("receiver socket");
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(fwdbench::TUNNEL_PORT);
    if (bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) fail("bind");
    return sock;
}

std::vector<uint64_t> parseIds(const std::string& text) {
    std::vector<uint64_t> ids;
    size_t at = 0;
    while (at < text.size()) {
        size_t comma = text.find(',', at);
        if (comma == std::string::npos) comma = text.size();
        ids.push_back(std::stoull(text.substr(at, comma - at), nullptr, 16));
        at = comma + 1;
    }
    return ids;
}

int run(int argc, char** argv) {
    auto floor = std::make_unique<Floor>();
    std::vector<uint64_t> ids;
    std::string hook;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string opt = argv[i], value = argv[i + 1];
        if (opt == "--threads") {
            floor->threads = std::stoi(value);
        } else if (opt == "--ids") {
            ids = parseIds(value);
        } else if (opt == "--peer") {
            floor->peer = inet_addr(value.c_str());
        } else if (opt == "--hook") {
            hook = value;
        } else {
            throw std::invalid_argument("unknown option " + opt);
        }
    }
    if (ids.empty() || ids.size() > MAX_ENDPOINTS || floor->threads < 1 || floor->peer == 0) {
        std::fprintf(stderr,
                     "usage: %s --threads N --ids HEX[,HEX...] (at most %zu) --peer ADDR "
                     "[--hook CMD]\n",
                     argv[0], MAX_ENDPOINTS);
        return 2;
    }

    // The signals end the process from the main thread only.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    floor->rawSock = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (floor->rawSock < 0) fail("raw socket");

    floor->endpointCount = ids.size();
    for (size_t e = 0; e < ids.size(); ++e) {
        Endpoint& ep = floor->endpoints[e];
        ep.id = ids[e];
        ep.ingress = "tni-" + toBase60(ep.id);
        ep.egress = "tno-" + toBase60(ep.id);
        auto header = brenlo::testing::geneveHeader(brenlo::testing::providerOptions(ep.id, 0, 0));
        if (header.size() != GENEVE_LEN) throw std::logic_error("GENEVE header length");
        std::memcpy(ep.geneve, header.data(), GENEVE_LEN);
        for (const std::string* name : {&ep.ingress, &ep.egress}) {
            for (int q = 0; q < floor->threads; ++q) ep.readerQueues.push_back(attachQueue(*name));
            bringUp(*name);
        }
        if (!hook.empty()) {
            char idText[24];
            std::snprintf(idText, sizeof idText, "%017" PRIx64, ep.id);
            std::string cmd = hook + " CREATE " + ep.ingress + " " + ep.egress + " " + idText;
            if (std::system(cmd.c_str()) != 0) throw std::runtime_error("hook failed: " + cmd);
        }
    }

    std::vector<std::thread> workers;
    for (size_t e = 0; e < floor->endpointCount; ++e) {
        for (int q : floor->endpoints[e].readerQueues) {
            workers.emplace_back(reader, std::cref(*floor), std::cref(floor->endpoints[e]), q);
        }
    }
    // Each receiver's write queues are opened here, so that the threads never
    // allocate.
    std::vector<std::vector<int>> writeQueues(floor->threads);
    for (auto& queues : writeQueues) {
        for (size_t e = 0; e < floor->endpointCount; ++e) {
            queues.push_back(attachQueue(floor->endpoints[e].ingress));
        }
    }
    std::vector<int> sockets;
    for (int t = 0; t < floor->threads; ++t) sockets.push_back(receiverSocket());
    for (int t = 0; t < floor->threads; ++t) {
        workers.emplace_back(receiver, std::cref(*floor), sockets[t], std::cref(writeQueues[t]));
    }
    for (auto& w : workers) w.detach();

    int sig = 0;
    sigwait(&stop, &sig);
    // The devices disappear with the process's descriptors.
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "skelder_floor: %s\n", e.what());
        return 1;
    }
}
