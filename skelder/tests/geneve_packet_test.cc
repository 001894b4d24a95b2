/*
 * Tests GenevePacket, which parses a Geneve datagram into a status, a VNI, the header bytes and a
 * list of options whose data pointers point into the datagram. Options of class 0x0108 with types
 * 1, 2 and 3 fill paxuId, attachmentId and flowCookie and set their valid flags, and GP_STATUS_OK
 * needs all three. Parsed keeps an exactly-sized copy alive for as long as those pointers are
 * read. Further tests cover malformed headers, option data clipped at the datagram's end, the
 * longest header, reuse of one object through parse(), and the printed text.
 */
#include "GenevePacket.h"

#include <sstream>

#include <gtest/gtest.h>

#include "packets.h"

namespace {

using brenlo::testing::Bytes;
using brenlo::testing::concat;
using brenlo::testing::exactCopy;
using brenlo::testing::geneveHeader;
using brenlo::testing::GeneveOpt;
using brenlo::testing::providerOptions;

// Keeps the exactly-sized datagram alive while its options are inspected.
struct Parsed {
    // buf is declared before gp, so it is initialised first and gp parses live memory; gp is also
    // destroyed first.
    explicit Parsed(const Bytes& bytes)
        : buf(exactCopy(bytes)), gp(buf.get(), static_cast<ssize_t>(bytes.size())) {}
    std::unique_ptr<uint8_t[]> buf;
    GenevePacket gp;
};

// Overwrites bytes from at onward with no bounds check, so callers stay within the size.
Bytes with(Bytes bytes, size_t at, std::initializer_list<uint8_t> values) {
    for (uint8_t v : values) bytes[at++] = v;
    return bytes;
}

Bytes truncated(Bytes bytes, size_t n) {
    bytes.resize(n);
    return bytes;
}

// A header with zero words of options and a VNI of 0x123456, which BareHeaderLacksProviderOptions
// reads back.
const Bytes BARE = {0x00, 0x00, 0x08, 0x00, 0x12, 0x34, 0x56, 0x00};
// An option outside class 0x0108, carrying 8 data bytes.
const GeneveOpt OTHER = {0x0102, 1, {9, 9, 9, 9, 9, 9, 9, 9}};

// After a rejected header, only status and vni may hold anything.
void expectUntouched(const GenevePacket& gp) {
    EXPECT_EQ(gp.headerLen, 0);
    EXPECT_TRUE(gp.header.empty());
    EXPECT_TRUE(gp.geneveOptions.empty());
    EXPECT_FALSE(gp.paxuIdValid || gp.attachmentIdValid || gp.flowCookieValid);
    EXPECT_EQ(gp.paxuId + gp.attachmentId + gp.flowCookie, 0u);
}

// The version sits in the top two bits of byte 0 (0x40 gives 1, 0x80 gives 2), and the option
// length in the low bits. 0x3F also claims 63 words, yet the ethertype status is reported, so the
// ethertype is checked first. The last case claims 8 option bytes but supplies 6, and its VNI is
// already read.
TEST(GenevePacket, RejectsMalformedHeaders) {
    const Bytes twoWordsOfOptions = with(BARE, 0, {0x02});
    const struct {
        const char* name;
        Bytes bytes;
        int32_t status;
        uint32_t vni;
    } cases[] = {
        {"7 bytes", truncated(BARE, 7), GP_STATUS_TOO_SHORT, 0},
        {"version 1", with(BARE, 0, {0x40}), GP_STATUS_BAD_VER, 0},
        {"version 2", with(BARE, 0, {0x80}), GP_STATUS_BAD_VER, 0},
        {"ethertype 0x6558 and option length too", with(BARE, 0, {0x3F, 0, 0x65, 0x58}),
         GP_STATUS_BAD_ETHERTYPE, 0},
        {"options past the datagram", concat(twoWordsOfOptions, Bytes(6, 0)), GP_STATUS_BAD_OPTLEN,
         0x123456},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p(c.bytes);
        EXPECT_EQ(p.gp.status, c.status);
        EXPECT_EQ(p.gp.vni, c.vni);
        expectUntouched(p.gp);
    }
    // A negative length counts as too short.
    const GenevePacket negative(BARE.data(), -1);
    EXPECT_EQ(negative.status, GP_STATUS_TOO_SHORT);
}

// A complete header with no options is fully recorded; only the status reports the missing
// provider options.
TEST(GenevePacket, BareHeaderLacksProviderOptions) {
    Parsed p(BARE);
    EXPECT_EQ(p.gp.status, GP_STATUS_MISSING_QUARN_TLVS);
    EXPECT_EQ(p.gp.headerLen, 8);
    EXPECT_EQ(Bytes(p.gp.header.begin(), p.gp.header.end()), BARE);
    EXPECT_EQ(p.gp.vni, 0x123456u);
    EXPECT_TRUE(p.gp.geneveOptions.empty());
}

TEST(GenevePacket, TakesProviderOptionsAmongOthersInAnyOrder) {
    auto prov = providerOptions(0x0102030405060708, 0x1112131415161718, 0xA1B2C3D4);
    const std::vector<GeneveOpt> opts = {OTHER, prov[2], {0x0108, 9, {}}, prov[0], OTHER, prov[1]};
    const Bytes header = geneveHeader(opts, 7, 0x86DD);
    const Bytes inner = {0x60, 1, 2, 3};
    Parsed p(concat(header, inner));

    EXPECT_EQ(p.gp.status, GP_STATUS_OK);
    EXPECT_EQ(p.gp.vni, 7u);
    EXPECT_EQ(p.gp.paxuId, 0x0102030405060708u);
    EXPECT_EQ(p.gp.attachmentId, 0x1112131415161718u);
    EXPECT_EQ(p.gp.flowCookie, 0xA1B2C3D4u);
    EXPECT_EQ(p.gp.headerLen, static_cast<int32_t>(header.size()));
    EXPECT_EQ(Bytes(p.gp.header.begin(), p.gp.header.end()), header);

    ASSERT_EQ(p.gp.geneveOptions.size(), opts.size());
    // The first option header starts at 8, and its data 4 bytes later. OTHER's data is at 12, and
    // the next option starts at 20. An option with no data gets nullptr.
    size_t off = 8;
    for (size_t i = 0; i < opts.size(); ++i) {
        const GeneveOption& o = p.gp.geneveOptions[i];
        EXPECT_EQ(o.optClass, opts[i].optClass);
        EXPECT_EQ(o.optType, opts[i].type);
        EXPECT_EQ(o.optLen, opts[i].data.size());
        EXPECT_EQ(o.optData, opts[i].data.empty() ? nullptr : p.buf.get() + off + 4);
        off += 4 + opts[i].data.size();
    }

    // Nothing beyond the header is needed.
    EXPECT_EQ(Parsed(header).gp.status, GP_STATUS_OK);
}

// Types 1 and 2 need 8 data bytes and type 3 needs 4. Type 0x81 and class 0x0109 are not taken,
// and a later valid type 1 overwrites an earlier one. The cases use a paxuId of 0 to mean no valid
// paxuId.
TEST(GenevePacket, ProviderOptionValueRules) {
    auto prov = providerOptions(0xAAAA, 0xBBBB, 0xCCCC);
    const GeneveOpt shortPaxu = {0x0108, 1, {0, 0, 0, 5}};
    const GeneveOpt criticalPaxu = {0x0108, 0x81, prov[0].data};
    const GeneveOpt wrongClassPaxu = {0x0109, 1, prov[0].data};
    const GeneveOpt secondPaxu = providerOptions(0xDDDD, 0, 0)[0];
    const GeneveOpt shortAttachment = {0x0108, 2, {0, 0, 0, 7}};
    const GeneveOpt longCookie = {0x0108, 3, {0, 0, 0, 0, 0, 0, 0, 9}};
    const struct {
        const char* name;
        std::vector<GeneveOpt> opts;
        int32_t status;
        uint64_t paxuId;
        bool attachment, cookie;  // flags expected
    } cases[] = {
        {"4-byte type 1 only",
         {shortPaxu, prov[1], prov[2]},
         GP_STATUS_MISSING_QUARN_TLVS,
         0,
         true,
         true},
        {"4-byte then 8-byte type 1",
         {shortPaxu, prov[1], prov[2], prov[0]},
         GP_STATUS_OK,
         0xAAAA,
         true,
         true},
        {"two type 1, second wins",
         {prov[0], prov[1], prov[2], secondPaxu},
         GP_STATUS_OK,
         0xDDDD,
         true,
         true},
        {"type 0x81",
         {criticalPaxu, prov[1], prov[2]},
         GP_STATUS_MISSING_QUARN_TLVS,
         0,
         true,
         true},
        {"other class",
         {wrongClassPaxu, prov[1], prov[2]},
         GP_STATUS_MISSING_QUARN_TLVS,
         0,
         true,
         true},
        {"no cookie", {prov[0], prov[1]}, GP_STATUS_MISSING_QUARN_TLVS, 0xAAAA, true, false},
        {"4-byte type 2",
         {prov[0], shortAttachment, prov[2]},
         GP_STATUS_MISSING_QUARN_TLVS,
         0xAAAA,
         false,
         true},
        {"8-byte type 3",
         {prov[0], prov[1], longCookie},
         GP_STATUS_MISSING_QUARN_TLVS,
         0xAAAA,
         true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p(geneveHeader(c.opts));
        EXPECT_EQ(p.gp.status, c.status);
        EXPECT_EQ(p.gp.paxuIdValid, c.paxuId != 0);
        EXPECT_EQ(p.gp.paxuId, c.paxuId);
        EXPECT_EQ(p.gp.attachmentIdValid, c.attachment);
        EXPECT_EQ(p.gp.flowCookieValid, c.cookie);
        EXPECT_EQ(p.gp.geneveOptions.size(), c.opts.size());
    }
}

// The clipped length follows the bytes actually present (0, 6 or 8), but no value is taken from
// it, and headerLen stays at 8 plus the one declared word.
TEST(GenevePacket, LastOptionReachingPastTheOptionArea) {
    // One word of options: a type-1 option header announcing 8 data bytes.
    const Bytes header = with(BARE, 0, {0x01});
    const Bytes lying = concat(header, {0x01, 0x08, 0x01, 0x02});
    const Bytes inner(12, 0xEE);

    // Datagram ends with the header: the option's data is clipped to nothing.
    Parsed bare(lying);
    EXPECT_EQ(bare.gp.status, GP_STATUS_MISSING_QUARN_TLVS);
    EXPECT_EQ(bare.gp.headerLen, 12);
    ASSERT_EQ(bare.gp.geneveOptions.size(), 1u);
    EXPECT_EQ(bare.gp.geneveOptions[0].optLen, 0);
    EXPECT_EQ(bare.gp.geneveOptions[0].optData, nullptr);
    EXPECT_FALSE(bare.gp.paxuIdValid);

    // Inner bytes follow: the option spans them but its value is not taken.
    Parsed more(concat(lying, Bytes(6, 0xEE)));
    ASSERT_EQ(more.gp.geneveOptions.size(), 1u);
    EXPECT_EQ(more.gp.geneveOptions[0].optLen, 6);
    EXPECT_FALSE(more.gp.paxuIdValid);
    Parsed full(concat(lying, inner));
    EXPECT_EQ(full.gp.geneveOptions[0].optLen, 8);
    EXPECT_FALSE(full.gp.paxuIdValid);
    EXPECT_EQ(full.gp.headerLen, 12);
}

// 21 options of 4 + 8 bytes make 252 bytes, or 63 words, the most the 6-bit length field holds
// (0x3F above); with the fixed 8 bytes, that is 260.
TEST(GenevePacket, LongestHeader) {
    // 63 words of options: 21 options of 8 data bytes.
    std::vector<GeneveOpt> opts(21, OTHER);
    Parsed p(geneveHeader(opts));
    EXPECT_EQ(p.gp.headerLen, 260);
    EXPECT_EQ(p.gp.header.size(), 260u);
    EXPECT_EQ(p.gp.geneveOptions.size(), 21u);
}

// Every ordered pair of datagrams is parsed into one object in turn and compared with a fresh
// parse of the second.
TEST(GenevePacket, ReparsingLeavesNothingOfThePreviousDatagram) {
    // The receive path reuses one parser per thread: after any datagram, a
    // parse must give exactly what a new object would.
    const Bytes good = concat(geneveHeader(providerOptions(0xAAAA, 0xBBBB, 0xCCCC)), Bytes(20, 1));
    const Bytes datagrams[] = {good,
                               truncated(good, 7),
                               with(good, 0, {0x40}),
                               with(good, 2, {0x12}),
                               BARE,
                               geneveHeader({OTHER}),
                               good};
    GenevePacket reused(nullptr, 0);
    for (const Bytes& first : datagrams) {
        for (const Bytes& second : datagrams) {
            // Both copies stay alive through the comparisons, since reused and fresh may point
            // into them.
            auto a = exactCopy(first), b = exactCopy(second);
            reused.parse(a.get(), static_cast<ssize_t>(first.size()));
            reused.parse(b.get(), static_cast<ssize_t>(second.size()));
            GenevePacket fresh(b.get(), static_cast<ssize_t>(second.size()));
            std::ostringstream x, y;
            x << reused;
            y << fresh;
            EXPECT_EQ(x.str(), y.str());
            EXPECT_EQ(reused.headerLen, fresh.headerLen);
            EXPECT_EQ(reused.header, fresh.header);
            EXPECT_EQ(reused.geneveOptions.size(), fresh.geneveOptions.size());
            EXPECT_EQ(reused.vni, fresh.vni);
        }
    }
}

// GP_STATUS_OK prints as 1 and the missing-options status as 6. IDs are printed in hex without a
// prefix, so 0x1a2b prints as 1a2b.
TEST(GenevePacket, PrinterGoldenText) {
    Parsed ok(geneveHeader(providerOptions(0x1a2b, 0xff, 0x10)));
    std::ostringstream out;
    out << ok.gp;
    EXPECT_EQ(out.str(), " Status: 1 QUARNe PAXU ID: 1a2b Attachment ID: ff Flow Cookie: 10");

    auto prov = providerOptions(0xABCDEF0123456789, 0x20, 0);
    Parsed noCookie(geneveHeader({prov[0], prov[1]}));
    std::ostringstream out2;
    // 255 printing in decimal after the packet shows that the printer leaves the stream's number
    // base as it found it.
    out2 << noCookie.gp << ' ' << 255;
    EXPECT_EQ(out2.str(),
              " Status: 6 QUARNe PAXU ID: abcdef0123456789 Attachment ID: 20 Flow Cookie: 0 255");
}

}  // namespace
