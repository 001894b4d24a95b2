// Parsed GENEVE header of one datagram received from the load balancer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ostream>
#include <vector>

constexpr int32_t GP_STATUS_EMPTY = 0;
constexpr int32_t GP_STATUS_OK = 1;
constexpr int32_t GP_STATUS_TOO_SHORT = 2;
constexpr int32_t GP_STATUS_BAD_VER = 3;
constexpr int32_t GP_STATUS_BAD_OPTLEN = 4;
constexpr int32_t GP_STATUS_BAD_ETHERTYPE = 5;
constexpr int32_t GP_STATUS_MISSING_QUARN_TLVS = 6;

// Option class under which the load balancer carries its endpoint, attachment
// and flow values.
constexpr uint16_t GENEVE_OPTION_CLASS = 0x0108;

struct GeneveOption {
    uint16_t optClass = 0;
    uint8_t optType = 0;
    // Bytes of option data; for a last option that claims more than the
    // datagram holds, only the bytes that are there.
    uint8_t optLen = 0;
    // Points into the parsed datagram (null when optLen is 0); stale once the
    // receive buffer is reused.
    const unsigned char* optData = nullptr;
};

class GenevePacket {
public:
    GenevePacket() = default;
    // Parses the UDP payload pkt of len bytes. A malformed header is reported
    // through status, never by an exception; no byte outside pkt[0, len) is read.
    GenevePacket(const unsigned char* pkt, ssize_t len);
    // Parses again into this object, with the same result as constructing it.
    void parse(const unsigned char* pkt, ssize_t len);

    int32_t status = GP_STATUS_EMPTY;
    int32_t headerLen = 0;  // 8 to 260 once the option length checked out
    std::vector<GeneveOption> geneveOptions;
    uint32_t vni = 0;
    bool paxuIdValid = false;
    bool attachmentIdValid = false;
    bool flowCookieValid = false;
    uint64_t paxuId = 0;
    uint64_t attachmentId = 0;
    uint32_t flowCookie = 0;
    std::vector<unsigned char> header;  // copy of the whole GENEVE header
};

// Debug text (no line end), written with one insertion; the stream's format
// state is left as it was.
std::ostream& operator<<(std::ostream& os, const GenevePacket& packet);
