// A simulated load balancer for tests of the tunnel handler: a peer network
// namespace joined to the test's own namespace by a veth pair, from which
// GENEVE datagrams are sent to the handler and in which whatever comes back is
// captured whole, outer IPv4 header included. The test itself must run in a
// private network and mount namespace (ctest's NAMESPACES net mount).
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "netns.h"

namespace brenlo::testing {

// Turns on IPv4 and IPv6 forwarding and turns off reverse-path filtering in
// the current network namespace, for the current and future interfaces, so
// that packets written into address-less TUN devices are routed on.
void enableForwarding();

class LbSim {
public:
    // Addresses are on one /24: the test's side of the link and the load
    // balancer's side. Both ends of the link get MTU 9000, so that the
    // largest re-encapsulated datagrams fit.
    explicit LbSim(std::string hostAddress = "10.201.0.1", std::string lbAddress = "10.201.0.2");
    ~LbSim();
    LbSim(const LbSim&) = delete;
    LbSim& operator=(const LbSim&) = delete;

    in_addr hostAddress() const { return host_; }
    in_addr lbAddress() const { return lb_; }
    const NamedNetns& netns() const { return ns_; }
    const std::string& hostInterface() const { return hostIf_; }

    // Sends one UDP datagram from the load balancer's address and srcPort to
    // the test side's address and dstPort.
    void send(uint16_t srcPort, const std::vector<uint8_t>& payload, uint16_t dstPort = 6081);
    // Sends the payload once from each source port, back to back (sockets are
    // made first), so that the datagrams arrive at nearly the same moment.
    void sendFromPorts(const std::vector<uint16_t>& srcPorts, const std::vector<uint8_t>& payload,
                       uint16_t dstPort = 6081);

    // The next UDP datagram that reached the load balancer's namespace, as the
    // whole IPv4 packet; nothing when none came within the time-out.
    std::optional<std::vector<uint8_t>> receive(std::chrono::milliseconds timeout);
    // Throws away everything captured so far.
    void drain();

private:
    int socketInNetns(int type, int protocol) const;

    NamedNetns ns_;
    std::string hostIf_;
    in_addr host_{};
    in_addr lb_{};
    int capture_ = -1;  // raw UDP socket in the peer namespace
    int sink_ = -1;     // bound to 6081 there, so that returns draw no ICMP errors
};

}  // namespace brenlo::testing
