/*
 * Implements LbPeer, whose sockets are made in a chosen network namespace by moving the calling
 * thread there only for the socket() call. A raw UDP capture socket, opened once at construction
 * and kept for the object's life, queues every UDP datagram that reaches that namespace, outer
 * IPv4 header included, so that replies arriving between calls wait for receive() or are dropped
 * by drain(). Each send makes fresh UDP sockets bound to the requested source ports, sends, then
 * closes them. geneveDatagram builds the payload that the load balancer would send for one inner
 * packet.
 */
#include "lb_peer.h"

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <system_error>

#include "netns.h"

namespace brenlo::testing {

namespace {

// Wraps the current errno, so nothing that could change errno may run between the failing call and
// this one; udpSocket and sendBurst save and restore it around close() for that reason.
[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// The port is stored in network order; any text that inet_pton does not take as dotted IPv4, an
// IPv6 address for one, throws invalid_argument.
sockaddr_in ipv4(const std::string& address, uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1)
        throw std::invalid_argument("bad IPv4 address " + address);
    return addr;
}

std::string text(in_addr addr) {
    char buffer[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr, buffer, sizeof buffer);
    return buffer;
}

// Runs make() with the calling thread inside nsPath (or where it is).
template <typename Make>
int inNamespace(const std::string& nsPath, Make make) {
    // An empty path means the caller's own namespace, so no setns is done at all.
    if (nsPath.empty()) return make();
    // The guard's destructor moves the thread back once make() returns; the socket stays in the
    // namespace in which it was created.
    ThreadInNetns inside(nsPath);
    return make();
}

}  // namespace

LbPeer::LbPeer(std::string address, const std::string& nsPath)
    : address_(std::move(address)), nsPath_(nsPath) {
    // A raw socket of protocol UDP gets a copy of each incoming UDP datagram with its IPv4 header,
    // whatever its port.
    capture_ =
        inNamespace(nsPath_, [] { return socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP); });
    if (capture_ < 0) fail("capture socket");
}

LbPeer::~LbPeer() {
    close(capture_);
}

int LbPeer::udpSocket(uint16_t srcPort) const {
    int fd = inNamespace(nsPath_, [] { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    if (fd < 0) fail("udp socket");
    int one = 1;
    // Lets several sockets that all set this option hold the same address and port at once, as a
    // burst that repeats a source port needs.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local = ipv4(address_, srcPort);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
        // close() may overwrite errno, so it is saved and put back before fail() reads it.
        int err = errno;
        close(fd);
        errno = err;
        fail("bind " + address_ + ":" + std::to_string(srcPort));
    }
    return fd;
}

void LbPeer::send(uint16_t srcPort, const std::string& to, uint16_t toPort, const Bytes& payload) {
    // One datagram is sent as a burst of one.
    sendBurst({{srcPort, payload}}, to, toPort);
}

void LbPeer::sendBurst(const std::vector<std::pair<uint16_t, Bytes>>& datagrams,
                       const std::string& to, uint16_t toPort) {
    std::vector<int> fds;
    // Every socket is bound before the first send, so no socket setup falls between the sends; a
    // bind failure throws here, before anything has gone out.
    for (const auto& d : datagrams) fds.push_back(udpSocket(d.first));
    sockaddr_in dst = ipv4(to, toPort);
    int err = 0;
    // Only the first send error is kept; the remaining datagrams are still sent and every socket
    // is closed before the throw.
    for (size_t i = 0; i < fds.size(); ++i) {
        const Bytes& payload = datagrams[i].second;
        if (sendto(fds[i], payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&dst),
                   sizeof dst) < 0 &&
            err == 0)
            err = errno;
    }
    for (int fd : fds) close(fd);
    if (err != 0) {
        errno = err;
        fail("sendto " + to);
    }
}

std::optional<ReturnedDatagram> LbPeer::receive(std::chrono::milliseconds timeout,
                                                uint16_t dstPort) {
    // The deadline is fixed once, so datagrams skipped for another port do not extend the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // 65536 bytes holds the largest possible IPv4 packet.
    std::vector<uint8_t> buffer(65536);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Only a negative remainder ends the wait; at zero one more non-blocking poll is made.
        if (left.count() < 0) return std::nullopt;
        pollfd p{capture_, POLLIN, 0};
        // A time-out or poll error just goes round again until the deadline passes.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t n = recv(capture_, buffer.data(), buffer.size(), 0);
        // A failed recv (-1) or anything shorter than a bare IPv4 header is skipped.
        if (n < static_cast<ssize_t>(sizeof(iphdr))) continue;
        const auto* ip = reinterpret_cast<const iphdr*>(buffer.data());
        // ihl counts 32-bit words: 5 gives 20 bytes, and header options are stepped over.
        size_t ipLen = ip->ihl * 4u;
        if (static_cast<size_t>(n) < ipLen + sizeof(udphdr)) continue;
        const auto* udp = reinterpret_cast<const udphdr*>(buffer.data() + ipLen);
        // Datagrams for other ports are consumed and lost, not put back.
        if (ntohs(udp->dest) != dstPort) continue;
        ReturnedDatagram d;
        d.src = text(in_addr{ip->saddr});
        d.dst = text(in_addr{ip->daddr});
        d.srcPort = ntohs(udp->source);
        d.dstPort = ntohs(udp->dest);
        d.ttl = ip->ttl;
        // Kept in the form in which it came, so a test can see 0, which in UDP over IPv4 means no
        // checksum was computed.
        d.udpChecksum = ntohs(udp->check);
        d.payload.assign(buffer.begin() + ipLen + sizeof(udphdr), buffer.begin() + n);
        return d;
    }
}

void LbPeer::drain() {
    std::vector<uint8_t> buffer(65536);
    // MSG_DONTWAIT makes recv fail once the queue is empty, which ends the loop.
    while (recv(capture_, buffer.data(), buffer.size(), MSG_DONTWAIT) >= 0) {
    }
}

Bytes geneveDatagram(uint64_t paxuId, const Bytes& inner, uint64_t attachmentId,
                     uint32_t flowCookie) {
    // Version nibble 6 selects the IPv6 ether type 0x86DD; any other nibble, or an empty inner
    // packet, gives IPv4's 0x0800.
    uint16_t protocol = !inner.empty() && (inner[0] >> 4) == 6 ? 0x86DD : 0x0800;
    return concat(geneveHeader(providerOptions(paxuId, attachmentId, flowCookie), 0, protocol),
                  inner);
}

}  // namespace brenlo::testing
