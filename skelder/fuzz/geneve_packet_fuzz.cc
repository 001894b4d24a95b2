// Any datagram: the parse stays inside the buffer (ASan) and its result keeps
// the invariants the packet handler relies on.
#include <cstdlib>
#include <sstream>

#include "GenevePacket.h"

#define CHECK(cond) \
    if (!(cond)) std::abort()

// Parses each input once as a datagram and checks the result against the invariants.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const GenevePacket gp(data, static_cast<ssize_t>(size));

    CHECK(gp.status >= GP_STATUS_OK && gp.status <= GP_STATUS_MISSING_QUARN_TLVS);
    const bool parsed = gp.status == GP_STATUS_OK || gp.status == GP_STATUS_MISSING_QUARN_TLVS;
    // 260 is the 8-byte fixed header plus the largest options length GENEVE can express, 63
    // four-byte words, which is 252 bytes.
    CHECK(parsed ? gp.headerLen >= 8 && gp.headerLen <= 260 : gp.headerLen == 0);
    CHECK(gp.header.size() == static_cast<size_t>(gp.headerLen));
    CHECK(gp.status != GP_STATUS_OK ||
          (gp.paxuIdValid && gp.attachmentIdValid && gp.flowCookieValid));
    CHECK(gp.status != GP_STATUS_MISSING_QUARN_TLVS ||
          !(gp.paxuIdValid && gp.attachmentIdValid && gp.flowCookieValid));
    for (const GeneveOption& o : gp.geneveOptions) {
        CHECK((o.optData == nullptr) == (o.optLen == 0));
        // The first option value can start no earlier than byte 12, after the 8-byte fixed header
        // and a 4-byte option header.
        if (o.optData) CHECK(o.optData >= data + 12 && o.optData + o.optLen <= data + size);
    }

    if (parsed) {
        // The header alone carries everything the parse takes from it.
        const GenevePacket again(gp.header.data(), gp.headerLen);
        CHECK(again.status == gp.status && again.headerLen == gp.headerLen);
        CHECK(again.vni == gp.vni && again.paxuId == gp.paxuId &&
              again.attachmentId == gp.attachmentId && again.flowCookie == gp.flowCookie);
        CHECK(again.geneveOptions.size() == gp.geneveOptions.size());
    }

    std::ostringstream text;
    text << gp;
    // rfind at position 0 is a prefix test.
    CHECK(text.str().rfind(" Status: ", 0) == 0);
    return 0;
}
