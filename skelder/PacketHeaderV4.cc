/*
 * Turns the start of an inner IPv4 packet into a flow key and gives that key an equality, a hash
 * and debug text that all ignore direction. The constructor fills the fields that operator==
 * compares and that hash() passes to hashFunc, so a packet and its reply land on one flow-cache
 * entry.
 */
#include "PacketHeaderV4.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "FlowHash.h"
#include "utils.h"

namespace {

constexpr uint8_t PROT_TCP = 6;
constexpr uint8_t PROT_UDP = 17;

uint32_t read32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint16_t read16(const unsigned char* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace

// Both branches put the smaller endpoint first, so swapping source and destination changes nothing
// that is hashed.
size_t hashFunc(uint8_t prot, const void* src, const void* dst, int addrLen, uint16_t srcpt,
                uint16_t dstpt) {
    // The two endpoints go in a fixed order, so a key and its reverse hash
    // alike; the words hold each field in a place of its own.
    if (addrLen == 4) {
        uint32_t s, d;
        std::memcpy(&s, src, 4);
        std::memcpy(&d, dst, 4);
        uint64_t a = uint64_t{s} << 16 | srcpt, b = uint64_t{d} << 16 | dstpt;
        if (b < a) std::swap(a, b);
        // The first word holds all 48 bits of a and the low 16 bits of b. The second holds the
        // upper 32 bits of b, with the protocol above them.
        const uint64_t words[2] = {a | b << 48, b >> 16 | uint64_t{prot} << 32};
        return static_cast<size_t>(flowhash::sipHash13(flowhash::processKey, words));
    }
    // Addresses are compared as raw bytes, and the ports break a tie only when the addresses are
    // equal.
    const int order = std::memcmp(src, dst, 16);
    const bool swapped = order > 0 || (order == 0 && dstpt < srcpt);
    const void* first = swapped ? dst : src;
    const void* second = swapped ? src : dst;
    uint64_t words[5];
    std::memcpy(&words[0], first, 16);
    std::memcpy(&words[2], second, 16);
    words[4] = uint64_t{swapped ? dstpt : srcpt} | uint64_t{swapped ? srcpt : dstpt} << 16 |
               uint64_t{prot} << 32;
    return static_cast<size_t>(flowhash::sipHash13(flowhash::processKey, words));
}

PacketHeaderV4::PacketHeaderV4(const unsigned char* pkt, size_t len) {
    if (len < 20) {
        throw std::invalid_argument(
            "PacketHeaderV4 provided a packet too small to be an IPv4 packet.");
    }
    if ((pkt[0] & 0xF0) != 0x40) {
        throw std::invalid_argument("PacketHeaderV4 provided a packet that isn't IPv4.");
    }
    prot = pkt[9];
    src = read32(pkt + 12);
    dst = read32(pkt + 16);
    srcpt = dstpt = 0;
    // The ports are taken right behind a 20-byte header, as the load balancer
    // sends no IP options.
    if (prot == PROT_TCP) {
        // 40 bytes is the 20-byte IP header plus a 20-byte TCP header.
        if (len < 40) {
            throw std::invalid_argument(
                "PacketHeaderV4 provided a packet with protocol=TCP, but too small to carry TCP "
                "information.");
        }
    } else if (prot == PROT_UDP) {
        // 28 bytes is the 20-byte IP header plus the 8-byte UDP header.
        if (len < 28) {
            throw std::invalid_argument(
                "PacketHeaderV4 provided a packet with protocol=UDP, but too small to carry UDP "
                "information.");
        }
    } else {
        // For any other protocol both ports stay 0, so only the addresses and the protocol tell
        // such flows apart.
        return;
    }
    srcpt = read16(pkt + 20);
    dstpt = read16(pkt + 22);
}

std::string protocolText(uint8_t prot, uint16_t srcpt, uint16_t dstpt) {
    if (prot == PROT_UDP) return stringFormat("  Prot UDP, src pt %d, dst pt %d", srcpt, dstpt);
    if (prot == PROT_TCP) return stringFormat("  Prot TCP, src pt %d, dst pt %d", srcpt, dstpt);
    return " Prot #" + std::to_string(prot);
}

bool PacketHeaderV4::operator==(const PacketHeaderV4& other) const {
    // This matches the hash: a key equals itself and its reverse, and never a key of another
    // protocol.
    if (prot != other.prot) return false;
    return (src == other.src && dst == other.dst && srcpt == other.srcpt && dstpt == other.dstpt) ||
           (src == other.dst && dst == other.src && srcpt == other.dstpt && dstpt == other.srcpt);
}

std::string PacketHeaderV4::text() const {
    // The host-order addresses are printed highest byte first, which gives the usual dotted form.
    std::string out =
        "PacketHeaderV4: " + stringFormat("SrcIP: %d.%d.%d.%d, DstIP: %d.%d.%d.%d",
                                          (src >> 24) & 0xFF, (src >> 16) & 0xFF, (src >> 8) & 0xFF,
                                          src & 0xFF, (dst >> 24) & 0xFF, (dst >> 16) & 0xFF,
                                          (dst >> 8) & 0xFF, dst & 0xFF);
    return out + protocolText(prot, srcpt, dstpt);
}

std::ostream& operator<<(std::ostream& os, const PacketHeaderV4& key) {
    return os << key.text();
}
