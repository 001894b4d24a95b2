/*
 * Builds test packets byte by byte in network order. transport() lays out a TCP, UDP or ICMP
 * header plus payload with a zero checksum and reports where that checksum sits. ipv4Packet and
 * ipv6Packet then prepend the IP header, sum the pseudo-header through partialSum and write the
 * folded internetChecksum into the segment. geneveHeader encodes option lists such as those of
 * providerOptions.
 */
#include "packets.h"

#include <arpa/inet.h>

#include <algorithm>
#include <stdexcept>

namespace brenlo::testing {

namespace {

constexpr uint8_t PROTO_ICMP = 1;
constexpr uint8_t PROTO_TCP = 6;
constexpr uint8_t PROTO_UDP = 17;
constexpr uint8_t PROTO_ICMPV6 = 58;

// Appends the low n bytes of value, most significant first: putBig(out, 0x0800, 2) appends 0x08
// then 0x00.
void putBig(Bytes& out, uint64_t value, size_t n) {
    for (size_t i = n; i-- > 0;) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void setBig16(Bytes& out, size_t at, uint16_t value) {
    out[at] = static_cast<uint8_t>(value >> 8);
    out[at + 1] = static_cast<uint8_t>(value);
}

// Adds data to sum as big-endian 16-bit words. An odd last byte counts as the high half of a word
// padded with zero, so {0x01, 0x02, 0x03} adds 0x0102 and 0x0300. Carries stay unfolded until
// internetChecksum.
uint32_t partialSum(const uint8_t* data, size_t len, uint32_t sum) {
    for (size_t i = 0; i + 1 < len; i += 2) sum += (data[i] << 8) | data[i + 1];
    if (len % 2) sum += data[len - 1] << 8;
    return sum;
}

Bytes address(int family, const std::string& text) {
    Bytes out(family == AF_INET ? 4 : 16);
    if (inet_pton(family, text.c_str(), out.data()) != 1) {
        throw std::invalid_argument("bad address " + text);
    }
    return out;
}

// The transport header and payload; its checksum is filled in later, once
// the pseudo-header is known. Returns the checksum's offset (or npos).
Bytes transport(uint8_t protocol, uint16_t srcPort, uint16_t dstPort, const Bytes& payload,
                uint8_t tcpFlags, size_t& checksumAt) {
    Bytes seg;
    checksumAt = std::string::npos;
    if (protocol == PROTO_TCP) {
        putBig(seg, srcPort, 2);
        putBig(seg, dstPort, 2);
        putBig(seg, 1, 4);      // sequence
        putBig(seg, 0, 4);      // acknowledgement
        seg.push_back(5 << 4);  // data offset: 5 words
        seg.push_back(tcpFlags);
        putBig(seg, 65535, 2);  // window
        putBig(seg, 0, 4);      // checksum, urgent pointer
        checksumAt = 16;
    } else if (protocol == PROTO_UDP) {
        putBig(seg, srcPort, 2);
        putBig(seg, dstPort, 2);
        // UDP length covers its own 8-byte header and the payload: a 5-byte payload gives 13.
        putBig(seg, 8 + payload.size(), 2);
        putBig(seg, 0, 2);
        checksumAt = 6;
    } else if (protocol == PROTO_ICMP || protocol == PROTO_ICMPV6) {
        seg.push_back(protocol == PROTO_ICMP ? 8 : 128);  // echo request
        seg.push_back(0);
        putBig(seg, 0, 2);
        putBig(seg, 0x1234, 2);  // identifier
        putBig(seg, 1, 2);       // sequence
        checksumAt = 2;
    }
    // For any other protocol seg starts empty and checksumAt stays npos, so the payload follows
    // the IP header with no checksum written.
    seg.insert(seg.end(), payload.begin(), payload.end());
    return seg;
}

}  // namespace

std::vector<GeneveOpt> providerOptions(uint64_t paxuId, uint64_t attachmentId,
                                       uint32_t flowCookie) {
    std::vector<GeneveOpt> options(3);
    options[0] = {0x0108, 1, {}};
    putBig(options[0].data, paxuId, 8);
    options[1] = {0x0108, 2, {}};
    putBig(options[1].data, attachmentId, 8);
    options[2] = {0x0108, 3, {}};
    putBig(options[2].data, flowCookie, 4);
    return options;
}

Bytes geneveHeader(const std::vector<GeneveOpt>& options, uint32_t vni, uint16_t protocol) {
    Bytes opts;
    for (const auto& o : options) {
        putBig(opts, o.optClass, 2);
        opts.push_back(o.type);
        // Option length counts data words without the option's 4-byte header, masked to 5 bits: 8
        // data bytes give 2.
        opts.push_back(static_cast<uint8_t>((o.data.size() / 4) & 0x1F));
        opts.insert(opts.end(), o.data.begin(), o.data.end());
    }
    Bytes out;
    // Version 0 sits in the top two bits and the options' total length in words in the low six.
    // The three provider options take 12, 12 and 8 bytes, 32 in all, so this byte is 8.
    out.push_back(static_cast<uint8_t>((opts.size() / 4) & 0x3F));
    out.push_back(0);
    putBig(out, protocol, 2);
    putBig(out, vni & 0xFFFFFF, 3);
    out.push_back(0);
    out.insert(out.end(), opts.begin(), opts.end());
    return out;
}

Bytes ipv4Packet(const std::string& src, const std::string& dst, uint8_t protocol, uint16_t srcPort,
                 uint16_t dstPort, const Bytes& payload, uint8_t tcpFlags) {
    size_t checksumAt;
    Bytes seg = transport(protocol, srcPort, dstPort, payload, tcpFlags, checksumAt);
    const Bytes s = address(AF_INET, src), d = address(AF_INET, dst);

    Bytes ip;
    ip.push_back(0x45);
    ip.push_back(0);
    putBig(ip, 20 + seg.size(), 2);
    putBig(ip, 0, 2);       // identification
    putBig(ip, 0x4000, 2);  // don't fragment
    ip.push_back(64);
    ip.push_back(protocol);
    putBig(ip, 0, 2);
    ip.insert(ip.end(), s.begin(), s.end());
    ip.insert(ip.end(), d.begin(), d.end());
    // The header checksum is computed while its own field is still zero, then written at offset
    // 10.
    setBig16(ip, 10, internetChecksum(ip.data(), ip.size()));

    if (checksumAt != std::string::npos) {
        uint32_t sum = 0;
        // The ICMPv4 checksum covers only the ICMP message; TCP and UDP also sum a pseudo-header
        // of both addresses, the protocol and the segment length.
        if (protocol != PROTO_ICMP) {
            sum = partialSum(s.data(), 4, partialSum(d.data(), 4, 0));
            sum += protocol + static_cast<uint32_t>(seg.size());
        }
        uint16_t check = internetChecksum(seg.data(), seg.size(), sum);
        // A UDP checksum of zero means none was sent, so a computed zero goes out as its ones'
        // complement equivalent 0xFFFF.
        if (protocol == PROTO_UDP && check == 0) check = 0xFFFF;
        setBig16(seg, checksumAt, check);
    }
    return concat(ip, seg);
}

Bytes ipv6Packet(const std::string& src, const std::string& dst, uint8_t protocol, uint16_t srcPort,
                 uint16_t dstPort, const Bytes& payload, uint8_t tcpFlags, uint32_t flowLabel) {
    size_t checksumAt;
    Bytes seg = transport(protocol, srcPort, dstPort, payload, tcpFlags, checksumAt);
    const Bytes s = address(AF_INET6, src), d = address(AF_INET6, dst);

    Bytes ip;
    // Version 6 in the top four bits, traffic class zero, then the flow label cut to 20 bits.
    putBig(ip, (uint32_t{6} << 28) | (flowLabel & 0xFFFFF), 4);
    putBig(ip, seg.size(), 2);
    ip.push_back(protocol);
    ip.push_back(64);
    ip.insert(ip.end(), s.begin(), s.end());
    ip.insert(ip.end(), d.begin(), d.end());

    if (checksumAt != std::string::npos) {
        // ICMPv6 takes the pseudo-header too, unlike ICMPv4, so every checksummed protocol sums
        // both addresses, the length and the next header here.
        uint32_t sum = partialSum(s.data(), 16, partialSum(d.data(), 16, 0));
        sum += protocol + static_cast<uint32_t>(seg.size());
        uint16_t check = internetChecksum(seg.data(), seg.size(), sum);
        if (protocol == PROTO_UDP && check == 0) check = 0xFFFF;
        setBig16(seg, checksumAt, check);
    }
    return concat(ip, seg);
}

uint16_t internetChecksum(const uint8_t* data, size_t len, uint32_t sum) {
    // Summed in 64 bits so no carry is lost, then folded until 16 bits remain: 0x12345 folds to
    // 0x2346, whose complement 0xDCB9 is returned.
    uint64_t total = partialSum(data, len, 0) + uint64_t{sum};
    while (total >> 16) total = (total & 0xFFFF) + (total >> 16);
    return static_cast<uint16_t>(~total);
}

Bytes concat(const Bytes& a, const Bytes& b) {
    Bytes out(a);
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

std::unique_ptr<uint8_t[]> exactCopy(const Bytes& bytes) {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), buf.get());
    return buf;
}

}  // namespace brenlo::testing
