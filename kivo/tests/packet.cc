/*
 * Builds IPv4, UDP, TCP, ICMP, ARP and IPv6 test packets with computed checksums, and checks the
 * checksums of received packets independently of the kernel. Every sum goes through csum_add,
 * which accumulates big-endian 16-bit words, and csum_fold, which carries the high bits back in.
 * Builders zero the checksum field, sum over the data, then store the inverted fold.
 */
#include "packet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kivo_test {

uint32_t csum_add(uint32_t sum, const uint8_t* p, size_t len) {
    // Reads big-endian 16-bit words; an odd last byte counts as the high byte of a zero-padded
    // word, so bytes 0x12 0x34 0x56 add 0x1234 + 0x5600.
    for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (len & 1) sum += static_cast<uint32_t>(p[len - 1] << 8);
    return sum;
}

uint16_t csum_fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

uint16_t inet_csum(const uint8_t* p, size_t len) {
    return static_cast<uint16_t>(~csum_fold(csum_add(0, p, len)));
}

uint32_t be32_at(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3];
}
uint16_t be16_at(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

bool ipv4_header_ok(const uint8_t* p, size_t len) {
    if (len < 20) return false;
    size_t ihl = (p[0] & 0xf) * 4u;
    // Summing a header together with its stored checksum gives 0xffff when it is valid; IHL counts
    // 32-bit words, so 5 means 20 bytes.
    return ihl >= 20 && ihl <= len && csum_fold(csum_add(0, p, ihl)) == 0xffff;
}

bool l4_checksum_ok(const uint8_t* p, size_t len) {
    // Expects a header already accepted by ipv4_header_ok; the transport part is the total length
    // minus the header, so padding beyond the total length is not summed.
    size_t ihl = (p[0] & 0xf) * 4u;
    size_t total = be16_at(p + 2);
    if (total > len || total < ihl) return false;
    const uint8_t* l4 = p + ihl;
    size_t l4len = total - ihl;
    uint8_t proto = p[9];
    // ICMP checksums cover the message alone, with no pseudo header.
    if (proto == IPPROTO_ICMP) return csum_fold(csum_add(0, l4, l4len)) == 0xffff;
    // A UDP checksum of 0 means none was sent, and it is accepted.
    if (proto == IPPROTO_UDP && l4len >= 8 && be16_at(l4 + 6) == 0) return true;
    uint8_t pseudo[12];
    // Pseudo header: source and destination from header bytes 12 to 19, a zero byte, the protocol
    // and the transport length.
    std::memcpy(pseudo, p + 12, 8);
    pseudo[8] = 0;
    pseudo[9] = proto;
    pseudo[10] = static_cast<uint8_t>(l4len >> 8);
    pseudo[11] = static_cast<uint8_t>(l4len);
    return csum_fold(csum_add(csum_add(0, pseudo, 12), l4, l4len)) == 0xffff;
}

namespace {
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

uint16_t pseudo_csum(const char* src, const char* dst, uint8_t proto, const Bytes& l4) {
    uint8_t pseudo[12];
    in_addr s{}, d{};
    inet_pton(AF_INET, src, &s);
    inet_pton(AF_INET, dst, &d);
    std::memcpy(pseudo, &s, 4);
    std::memcpy(pseudo + 4, &d, 4);
    pseudo[8] = 0;
    pseudo[9] = proto;
    put16(pseudo + 10, static_cast<uint16_t>(l4.size()));
    return static_cast<uint16_t>(
        ~csum_fold(csum_add(csum_add(0, pseudo, 12), l4.data(), l4.size())));
}
}  // namespace

Bytes ipv4_packet(const char* src, const char* dst, uint8_t proto, const Bytes& payload,
                  uint16_t frag_off) {
    Bytes p(20, 0);
    // Version 4 with a 20-byte header and no options; the total length covers the header plus the
    // payload.
    p[0] = 0x45;
    put16(&p[2], static_cast<uint16_t>(20 + payload.size()));
    put16(&p[4], 0x1234);
    put16(&p[6], frag_off);
    p[8] = 64;
    p[9] = proto;
    inet_pton(AF_INET, src, &p[12]);
    inet_pton(AF_INET, dst, &p[16]);
    // The checksum field is still zero at this point, so the sum covers the finished header.
    put16(&p[10], inet_csum(p.data(), 20));
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

Bytes udp_segment(const char* src, const char* dst, uint16_t sport, uint16_t dport,
                  const std::string& data, bool with_checksum) {
    Bytes u(8, 0);
    put16(&u[0], sport);
    put16(&u[2], dport);
    put16(&u[4], static_cast<uint16_t>(8 + data.size()));
    u.insert(u.end(), data.begin(), data.end());
    if (with_checksum) {
        uint16_t c = pseudo_csum(src, dst, IPPROTO_UDP, u);
        // A computed 0 is sent as 0xffff, its one's-complement equal, because 0 would mean no
        // checksum.
        put16(&u[6], c ? c : 0xffff);
    }
    return ipv4_packet(src, dst, IPPROTO_UDP, u);
}

Bytes tcp_syn(const char* src, const char* dst, uint16_t sport, uint16_t dport) {
    Bytes t(20, 0);
    put16(&t[0], sport);
    put16(&t[2], dport);
    t[4] = 0x11;  // sequence number
    // A data offset of 5 words means a 20-byte header with no options; only SYN is set.
    t[12] = 5 << 4;
    t[13] = 0x02;  // SYN
    put16(&t[14], 64240);
    put16(&t[16], pseudo_csum(src, dst, IPPROTO_TCP, t));
    return ipv4_packet(src, dst, IPPROTO_TCP, t);
}

Bytes icmp_error(uint8_t type, uint8_t code, const Bytes& quoted) {
    // At most 28 bytes, a 20-byte IPv4 header plus 8 transport bytes; shorter input is quoted
    // whole.
    const size_t quote = std::min<size_t>(28, quoted.size());
    Bytes m(8 + quote, 0);
    m[0] = type;
    m[1] = code;
    std::copy_n(quoted.begin(), quote, m.begin() + 8);
    put16(&m[2], inet_csum(m.data(), m.size()));
    return m;
}

Bytes icmp_echo(uint16_t id, uint16_t seq) {
    // An echo request (type 8) with 8 bytes of 0xab filler after the 8-byte header; the checksum
    // field is cleared before summing.
    Bytes m(16, 0xab);
    m[0] = 8;
    m[1] = 0;
    m[2] = m[3] = 0;
    put16(&m[4], id);
    put16(&m[6], seq);
    put16(&m[2], inet_csum(m.data(), m.size()));
    return m;
}

Bytes ether(const uint8_t* dst, const uint8_t* src, uint16_t type, const Bytes& payload) {
    Bytes f(14 + payload.size());
    std::memcpy(&f[0], dst, 6);
    std::memcpy(&f[6], src, 6);
    put16(&f[12], type);
    std::copy(payload.begin(), payload.end(), f.begin() + 14);
    return f;
}

Bytes ipv6_frame(const uint8_t* src_mac, const char* src) {
    Bytes h(40, 0);
    // Version 6, payload length 0, next header 59 (no next header), hop limit 64.
    h[0] = 0x60;
    h[6] = 59;
    h[7] = 64;
    inet_pton(AF_INET6, src, &h[8]);
    inet_pton(AF_INET6, "ff02::1", &h[24]);
    // The Ethernet multicast address for ff02::1: 33:33 followed by the low 32 bits of the
    // address.
    const uint8_t all_nodes[6] = {0x33, 0x33, 0, 0, 0, 1};
    return ether(all_nodes, src_mac, 0x86dd, h);
}

Bytes arp_request(const uint8_t* src_mac, const char* sender, const char* target) {
    Bytes a(28, 0);
    put16(&a[0], 1);       // Ethernet
    put16(&a[2], 0x0800);  // IPv4
    a[4] = 6;
    a[5] = 4;
    put16(&a[6], 1);  // request
    std::memcpy(&a[8], src_mac, 6);
    inet_pton(AF_INET, sender, &a[14]);
    // The target hardware address at bytes 18 to 23 stays zero, since a request does not know it.
    inet_pton(AF_INET, target, &a[24]);
    const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    return ether(broadcast, src_mac, 0x0806, a);
}

int send_raw_ipv4(const Bytes& packet) {
    // An IPPROTO_RAW socket sends the caller's IP header as it is; the destination is copied from
    // header bytes 16 to 19.
    int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd < 0) return -errno;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    std::memcpy(&to.sin_addr, &packet[16], 4);
    ssize_t n =
        sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    int err = n < 0 ? -errno : 0;
    close(fd);
    return err;
}

}  // namespace kivo_test
