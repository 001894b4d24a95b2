#include "GenevePacket.h"

#include <algorithm>
#include <sstream>

namespace {

constexpr uint16_t PROTO_IPV4 = 0x0800;
constexpr uint16_t PROTO_IPV6 = 0x86DD;
constexpr size_t FIXED_LEN = 8;
constexpr size_t OPTION_HEADER_LEN = 4;

uint64_t readBig(const unsigned char* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

GenevePacket::GenevePacket(const unsigned char* pkt, ssize_t len) {
    parse(pkt, len);
}

void GenevePacket::parse(const unsigned char* pkt, ssize_t len) {
    // Back to the state of a new object; the two vectors keep their storage,
    // so a parser reused for every datagram allocates nothing once warm.
    status = GP_STATUS_EMPTY;
    headerLen = 0;
    geneveOptions.clear();
    vni = 0;
    paxuIdValid = attachmentIdValid = flowCookieValid = false;
    paxuId = attachmentId = 0;
    flowCookie = 0;
    header.clear();

    if (len < static_cast<ssize_t>(FIXED_LEN)) {
        status = GP_STATUS_TOO_SHORT;
        return;
    }
    if (pkt[0] & 0xC0) {
        status = GP_STATUS_BAD_VER;
        return;
    }
    const uint16_t protocol = static_cast<uint16_t>(readBig(pkt + 2, 2));
    if (protocol != PROTO_IPV4 && protocol != PROTO_IPV6) {
        status = GP_STATUS_BAD_ETHERTYPE;
        return;
    }
    vni = static_cast<uint32_t>(readBig(pkt + 4, 3));

    const size_t size = static_cast<size_t>(len);
    const size_t end = FIXED_LEN + (pkt[0] & 0x3F) * 4u;
    if (size < end) {
        status = GP_STATUS_BAD_OPTLEN;
        return;
    }

    // The load balancer sends three options; more only grow the list further.
    geneveOptions.reserve(3);
    // Option lengths are whole words, so every option header lies inside the
    // option area; only the data of the last option can claim more.
    for (size_t off = FIXED_LEN; off < end;) {
        const unsigned char* opt = pkt + off;
        const size_t dataLen = (opt[3] & 0x1F) * 4u;
        const size_t dataOff = off + OPTION_HEADER_LEN;

        GeneveOption option;
        option.optClass = static_cast<uint16_t>(readBig(opt, 2));
        option.optType = opt[2];
        // Never describe bytes beyond the datagram, whatever the length says.
        option.optLen = static_cast<uint8_t>(std::min(dataLen, size - dataOff));
        option.optData = option.optLen ? pkt + dataOff : nullptr;
        geneveOptions.push_back(option);

        if (option.optClass == GENEVE_OPTION_CLASS && dataOff + dataLen <= end) {
            const unsigned char* data = pkt + dataOff;
            if (option.optType == 1 && dataLen == 8) {
                paxuId = readBig(data, 8);
                paxuIdValid = true;
            } else if (option.optType == 2 && dataLen == 8) {
                attachmentId = readBig(data, 8);
                attachmentIdValid = true;
            } else if (option.optType == 3 && dataLen == 4) {
                flowCookie = static_cast<uint32_t>(readBig(data, 4));
                flowCookieValid = true;
            }
        }
        off = dataOff + dataLen;
    }

    header.assign(pkt, pkt + end);
    headerLen = static_cast<int32_t>(end);
    status = (paxuIdValid && attachmentIdValid && flowCookieValid) ? GP_STATUS_OK
                                                                   : GP_STATUS_MISSING_QUARN_TLVS;
}

std::ostream& operator<<(std::ostream& os, const GenevePacket& packet) {
    std::ostringstream text;
    text << " Status: " << packet.status << std::hex
         << " QUARNe PAXU ID: " << (packet.paxuIdValid ? packet.paxuId : 0)
         << " Attachment ID: " << (packet.attachmentIdValid ? packet.attachmentId : 0)
         << " Flow Cookie: " << (packet.flowCookieValid ? packet.flowCookie : 0);
    return os << text.str();
}
