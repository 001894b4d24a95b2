// Flow key of an inner IPv6 packet; like PacketHeaderV4, a key equals its
// reverse and hashes alike. The flow label is kept for the debug text only.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "PacketHeaderV4.h"  // hashFunc, protocolText

class PacketHeaderV6 {
public:
    // Reads the fixed IPv6 header and, for TCP and UDP, the ports at bytes
    // 40-43 of the len-byte packet. Extension headers are not walked.
    // Throws std::invalid_argument for a packet it cannot read; reads nothing
    // beyond len.
    PacketHeaderV6(const unsigned char* pkt, size_t len);

    bool operator==(const PacketHeaderV6& other) const;
    size_t hash() const { return hashFunc(prot, &src, &dst, 16, srcpt, dstpt); }
    std::string text() const;

    in6_addr src;  // bytes as in the packet
    in6_addr dst;
    uint32_t flow;   // flow label; no part of the key's identity
    uint16_t srcpt;  // 0 unless TCP or UDP
    uint16_t dstpt;
    uint8_t prot;  // the fixed header's next-header byte
};

std::ostream& operator<<(std::ostream& os, const PacketHeaderV6& key);

template <>
struct std::hash<PacketHeaderV6> {
    size_t operator()(const PacketHeaderV6& key) const { return key.hash(); }
};
