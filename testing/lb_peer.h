// A stand-in for the load balancer in front of a GENEVE appliance: sends
// GENEVE datagrams from chosen source ports and captures the UDP datagrams
// that come back, outer IPv4 header included. Its sockets live in the network
// namespace in which the object was made (or the one named at construction).
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "packets.h"

namespace brenlo::testing {

struct ReturnedDatagram {
    std::string src, dst;  // outer IPv4 addresses
    uint16_t srcPort = 0, dstPort = 0;
    uint8_t ttl = 0;
    uint16_t udpChecksum = 0;
    Bytes payload;  // UDP payload: GENEVE header and inner packet
};

class LbPeer {
public:
    // address: the peer's own IPv4 address; nsPath: namespace of its sockets
    // ("" for the caller's own).
    explicit LbPeer(std::string address, const std::string& nsPath = "");
    ~LbPeer();
    LbPeer(const LbPeer&) = delete;
    LbPeer& operator=(const LbPeer&) = delete;

    // One datagram from srcPort to to:toPort.
    void send(uint16_t srcPort, const std::string& to, uint16_t toPort, const Bytes& payload);
    // Several datagrams, each from its own source port, sent back to back once
    // every socket is ready, so that they arrive as close together as possible.
    void sendBurst(const std::vector<std::pair<uint16_t, Bytes>>& datagrams, const std::string& to,
                   uint16_t toPort);

    // The next UDP datagram addressed to port dstPort that arrives within timeout.
    std::optional<ReturnedDatagram> receive(std::chrono::milliseconds timeout,
                                            uint16_t dstPort = 6081);
    // Forgets whatever has been captured so far.
    void drain();

private:
    int udpSocket(uint16_t srcPort) const;

    std::string address_;
    std::string nsPath_;
    int capture_ = -1;
};

// The GENEVE datagram payload that the load balancer sends for one inner
// packet of the endpoint paxuId.
Bytes geneveDatagram(uint64_t paxuId, const Bytes& inner,
                     uint64_t attachmentId = 0x1122334455667788, uint32_t flowCookie = 0xc0ffee01);

}  // namespace brenlo::testing
