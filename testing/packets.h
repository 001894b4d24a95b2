// Builders of test packets: GENEVE headers with options, IPv4 and IPv6
// packets carrying TCP, UDP or ICMP with correct checksums (also usable as the
// outer IPv4/UDP datagram of a GENEVE packet).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brenlo::testing {

using Bytes = std::vector<uint8_t>;

struct GeneveOpt {
    uint16_t optClass;
    uint8_t type;
    Bytes data;  // a whole number of 4-byte words
};

// The load balancer's three options (class 0x0108): endpoint id (type 1),
// attachment id (type 2) and flow cookie (type 3), in that order.
std::vector<GeneveOpt> providerOptions(uint64_t paxuId, uint64_t attachmentId, uint32_t flowCookie);

// A GENEVE header: version 0, the options' length, the given protocol type
// (0x0800 IPv4, 0x86DD IPv6) and 24-bit VNI, then the options in order.
Bytes geneveHeader(const std::vector<GeneveOpt>& options, uint32_t vni = 0,
                   uint16_t protocol = 0x0800);

constexpr uint8_t TCP_SYN = 0x02;

// An IP packet with the fixed header only (no options or extension headers).
// protocol 6 and 17 get a TCP (20 bytes, flags tcpFlags) or UDP header with
// the ports; 1 (IPv4) and 58 (IPv6) an ICMP echo request, ports ignored; any
// other protocol carries the payload right after the IP header. TTL/hop limit
// 64, IPv4 with DF and identification 0.
Bytes ipv4Packet(const std::string& src, const std::string& dst, uint8_t protocol,
                 uint16_t srcPort = 0, uint16_t dstPort = 0, const Bytes& payload = {},
                 uint8_t tcpFlags = TCP_SYN);
Bytes ipv6Packet(const std::string& src, const std::string& dst, uint8_t protocol,
                 uint16_t srcPort = 0, uint16_t dstPort = 0, const Bytes& payload = {},
                 uint8_t tcpFlags = TCP_SYN, uint32_t flowLabel = 0);

// The Internet checksum (ones' complement of the ones' complement sum) of
// data, continuing from a partial sum.
uint16_t internetChecksum(const uint8_t* data, size_t len, uint32_t sum = 0);

Bytes concat(const Bytes& a, const Bytes& b);

// A heap buffer of exactly bytes.size() bytes, so that AddressSanitizer
// reports any read past its end.
std::unique_ptr<uint8_t[]> exactCopy(const Bytes& bytes);

}  // namespace brenlo::testing
