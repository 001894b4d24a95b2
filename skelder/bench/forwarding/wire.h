// What the traffic generator and the floor forwarder agree on: the port, the
// layout of the generator's GENEVE datagrams and the stamp that each inner
// packet carries back to the generator.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fwdbench {

constexpr uint16_t TUNNEL_PORT = 6081;
constexpr int TUN_MTU = 8500;
// IPv4 + UDP in front of the GENEVE header.
constexpr size_t OUTER_LEN = 28;
// The generator's GENEVE header: 8 bytes, then the endpoint option (4 + 8,
// its value at byte 12), the attachment option (4 + 8) and the flow-cookie
// option (4 + 4).
constexpr size_t GENEVE_LEN = 40;
constexpr size_t ENDPOINT_ID_AT = 12;
// Inner packets are IPv4 without options carrying UDP: the stamp follows
// their UDP header.
constexpr size_t INNER_HEADERS = 28;

constexpr uint32_t STAMP_MAGIC = 0x5ce1de11;

struct Stamp {
    uint32_t magic;
    uint32_t trial;
    uint64_t sentNs;  // CLOCK_MONOTONIC
};

constexpr size_t MIN_INNER = INNER_HEADERS + sizeof(Stamp);

inline uint64_t loadBig64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

inline uint16_t loadBig16(const unsigned char* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// The outer IPv4 and UDP headers of a datagram of payloadLen bytes, for a raw
// socket with IPPROTO_RAW: the kernel fills in the checksum, the
// identification and, when src is 0, the source address. No UDP checksum.
inline void writeOuterHeaders(unsigned char* out, in_addr_t src, in_addr_t dst, uint16_t srcPort,
                              uint16_t dstPort, size_t payloadLen) {
    const uint16_t total = htons(static_cast<uint16_t>(payloadLen + OUTER_LEN));
    const uint16_t udpLen = htons(static_cast<uint16_t>(payloadLen + 8));
    const uint16_t sport = htons(srcPort);
    const uint16_t dport = htons(dstPort);
    std::memset(out, 0, OUTER_LEN);
    out[0] = 0x45;
    std::memcpy(out + 2, &total, 2);
    out[8] = 64;
    out[9] = IPPROTO_UDP;
    std::memcpy(out + 12, &src, 4);
    std::memcpy(out + 16, &dst, 4);
    std::memcpy(out + 20, &sport, 2);
    std::memcpy(out + 22, &dport, 2);
    std::memcpy(out + 24, &udpLen, 2);
}

}  // namespace fwdbench
