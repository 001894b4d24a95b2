// Packet building and independent checksum verification for the wire tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kivo_test {

using Bytes = std::vector<uint8_t>;

// One's-complement sum over data, folded, not inverted.
uint16_t csum_fold(uint32_t sum);
uint32_t csum_add(uint32_t sum, const uint8_t* p, size_t len);
// Internet checksum (inverted) over data.
uint16_t inet_csum(const uint8_t* p, size_t len);

// Checks of an IPv4 packet starting at p: header checksum valid; transport
// checksum valid (a zero UDP checksum counts as valid "none").
bool ipv4_header_ok(const uint8_t* p, size_t len);
bool l4_checksum_ok(const uint8_t* p, size_t len);

uint32_t be32_at(const uint8_t* p);
uint16_t be16_at(const uint8_t* p);

// IPv4 packet builders with correct checksums. Addresses are dotted text.
Bytes ipv4_packet(const char* src, const char* dst, uint8_t proto, const Bytes& payload,
                  uint16_t frag_off = 0);
Bytes udp_segment(const char* src, const char* dst, uint16_t sport, uint16_t dport,
                  const std::string& data, bool with_checksum = true);
Bytes tcp_syn(const char* src, const char* dst, uint16_t sport, uint16_t dport);
// ICMP error (type/code) quoting the given IPv4 packet's first 28 bytes.
Bytes icmp_error(uint8_t type, uint8_t code, const Bytes& quoted);
Bytes icmp_echo(uint16_t id, uint16_t seq);

// Ethernet frame: dst, src, ethertype, payload.
Bytes ether(const uint8_t* dst, const uint8_t* src, uint16_t type, const Bytes& payload);

// IPv6 frame without payload (next header 59) from src (text) to ff02::1.
Bytes ipv6_frame(const uint8_t* src_mac, const char* src);
// Broadcast ARP request from the given MAC and sender address.
Bytes arp_request(const uint8_t* src_mac, const char* sender, const char* target);

// Raw IPv4 sending with a ready header (IP_HDRINCL); 0 or -errno.
int send_raw_ipv4(const Bytes& packet);

}  // namespace kivo_test
