/*
 * Turns the start of an inner IPv6 packet into a flow key, in the same way as the IPv4 key: it
 * compares equal to its reverse and can print debug text. It reads only the fixed 40-byte header
 * and, for TCP or UDP, the two ports right behind it; extension headers are not followed.
 */
#include "PacketHeaderV6.h"

#include <arpa/inet.h>

#include <cstring>
#include <stdexcept>

#include "utils.h"

namespace {

constexpr uint8_t PROT_TCP = 6;
constexpr uint8_t PROT_UDP = 17;

uint16_t read16(const unsigned char* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

bool sameAddr(const in6_addr& a, const in6_addr& b) {
    return std::memcmp(&a, &b, 16) == 0;
}

}  // namespace

PacketHeaderV6::PacketHeaderV6(const unsigned char* pkt, size_t len) {
    if (len < 40) {
        throw std::invalid_argument(
            "PacketHeaderV6 provided a packet too small to be an IPv6 packet.");
    }
    if ((pkt[0] >> 4) != 6) {
        throw std::invalid_argument(
            "PacketHeaderV6 provided a packet that isn't IPv6 : " + std::to_string(pkt[0]) +
            " -- " + std::to_string(pkt[0] >> 4) + " at offset 0");
    }
    // The flow label is the low 20 bits of bytes 1 to 3. It appears in text() but plays no part in
    // operator==.
    flow = ((uint32_t{pkt[1]} << 16) | (uint32_t{pkt[2]} << 8) | pkt[3]) & 0xFFFFF;
    std::memcpy(&src, pkt + 8, 16);
    std::memcpy(&dst, pkt + 24, 16);
    // The next-header byte is taken as the protocol. A packet whose first header is an extension
    // header is therefore keyed with ports 0.
    prot = pkt[6];
    srcpt = dstpt = 0;
    if (prot == PROT_TCP) {
        // 60 bytes is the 40-byte IPv6 header plus a 20-byte TCP header.
        if (len < 60) {
            throw std::invalid_argument(
                "PacketHeaderV6 provided a packet with protocol=TCP, but too small to carry TCP "
                "information.");
        }
    } else if (prot == PROT_UDP) {
        // 48 bytes is the 40-byte IPv6 header plus the 8-byte UDP header.
        if (len < 48) {
            throw std::invalid_argument(
                "PacketHeaderV6 provided a packet with protocol=UDP, but too small to carry UDP "
                "information.");
        }
    } else {
        return;
    }
    srcpt = read16(pkt + 40);
    dstpt = read16(pkt + 42);
}

bool PacketHeaderV6::operator==(const PacketHeaderV6& other) const {
    if (prot != other.prot) return false;
    // Addresses are compared byte for byte, either as they stand or swapped together with the
    // ports.
    return (sameAddr(src, other.src) && sameAddr(dst, other.dst) && srcpt == other.srcpt &&
            dstpt == other.dstpt) ||
           (sameAddr(src, other.dst) && sameAddr(dst, other.src) && srcpt == other.dstpt &&
            dstpt == other.srcpt);
}

std::string PacketHeaderV6::text() const {
    char s[INET6_ADDRSTRLEN], d[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &src, s, sizeof(s));
    inet_ntop(AF_INET6, &dst, d, sizeof(d));
    std::string out =
        "PacketHeaderV6: " + stringFormat("SrcIP: %s, DstIP: %s, Flow: %x", s, d, flow);
    return out + protocolText(prot, srcpt, dstpt);
}

std::ostream& operator<<(std::ostream& os, const PacketHeaderV6& key) {
    return os << key.text();
}
