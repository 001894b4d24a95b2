// Flow key of an inner IPv4 packet. A key equals its reverse (addresses and
// ports swapped) and hashes alike, so both directions of a flow find the same
// flow-cache entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

// Direction-independent hash of a flow: SipHash-1-3 under this process's
// random key (FlowHash.h) of the protocol and the two (address, port)
// endpoints in a fixed order. addrLen is 4 (src/dst point at host-order
// uint32) or 16 (src/dst point at the 16 address bytes).
size_t hashFunc(uint8_t prot, const void* src, const void* dst, int addrLen, uint16_t srcpt,
                uint16_t dstpt);

// Protocol and ports part of a flow key's debug text.
std::string protocolText(uint8_t prot, uint16_t srcpt, uint16_t dstpt);

class PacketHeaderV4 {
public:
    // Reads the fixed IPv4 header and, for TCP and UDP, the ports at bytes
    // 20-23 of the len-byte packet. Throws std::invalid_argument for a packet
    // it cannot read; reads nothing beyond len.
    PacketHeaderV4(const unsigned char* pkt, size_t len);

    bool operator==(const PacketHeaderV4& other) const;
    size_t hash() const { return hashFunc(prot, &src, &dst, 4, srcpt, dstpt); }
    std::string text() const;

    uint32_t src;  // host order
    uint32_t dst;
    uint16_t srcpt;  // 0 unless TCP or UDP
    uint16_t dstpt;
    uint8_t prot;
};

std::ostream& operator<<(std::ostream& os, const PacketHeaderV4& key);

template <>
struct std::hash<PacketHeaderV4> {
    size_t operator()(const PacketHeaderV4& key) const { return key.hash(); }
};
