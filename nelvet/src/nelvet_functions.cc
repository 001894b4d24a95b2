#include "nelvet_functions.h"

#include <arpa/inet.h>
#include <pcre.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

constexpr int kIpv4 = 1;
constexpr int kIpv6 = 2;

// PCRE1 recurses on the machine stack once per repetition of a group (about
// 500 bytes a level), so a long text would overflow the stack. No address comes
// near this length; a text that does answers "no".
constexpr unsigned long kMatchRecursionLimit = 2000;

// nelvet runs once per address and its cost is mostly process start-up, so a
// pattern is compiled on first use only and kept for the rest of the run.
struct CompiledPattern {
    const char* pattern;
    pcre* re;
};
constexpr int kPatternCacheSize = 16;
CompiledPattern pattern_cache[kPatternCacheSize];
int pattern_cache_used;

pcre* compile_or_die(const char* pattern) {
    const char* error = nullptr;
    int offset = 0;
    pcre* re = pcre_compile(pattern, 0, &error, &offset, nullptr);
    if (re == nullptr) {
        // The patterns are fixed in this program, so this is a build fault,
        // never an input fault: stop rather than answer.
        fprintf(stderr, "nelvet: internal error: pattern \"%s\" does not compile at %d: %s\n",
                pattern, offset, error != nullptr ? error : "");
        abort();
    }
    return re;
}

// Sets *owned when the caller must release the answer.
pcre* compiled(const char* pattern, bool* owned) {
    for (int i = 0; i < pattern_cache_used; i++) {
        if (pattern_cache[i].pattern == pattern || strcmp(pattern_cache[i].pattern, pattern) == 0) {
            *owned = false;
            return pattern_cache[i].re;
        }
    }
    pcre* re = compile_or_die(pattern);
    *owned = pattern_cache_used == kPatternCacheSize;
    if (!*owned) pattern_cache[pattern_cache_used++] = {pattern, re};
    return re;
}

// A shape's pattern cannot match a text that lacks one of the characters the
// shape needs or holds one it never allows. Testing for them first spares
// compiling patterns that cannot match, the larger part of a run's own work.
int shape_matches(const char* pattern, const char* text, const char* required,
                  const char* forbidden) {
    for (const char* c = required; *c != '\0'; c++)
        if (strchr(text, *c) == nullptr) return 0;
    if (strpbrk(text, forbidden) != nullptr) return 0;
    return regex_matches(pattern, text);
}

int protocol(const CIDR* addr) {
    return addr != nullptr ? cidr_get_proto(addr) : -1;
}

// 1 when the address equals the first (cidr_addr_network) or the last
// (cidr_addr_broadcast) address of its own block.
int equals_block_end(const CIDR* addr, CIDR* (*block_end)(const CIDR*)) {
    CIDR* end = block_end(addr);
    if (end == nullptr) return 0;
    int equal = cidr_equals(addr, end) == 0;
    cidr_free(end);
    return equal;
}

int equals_network(const CIDR* addr) {
    return equals_block_end(addr, cidr_addr_network);
}

// A network of one protocol never contains, and never equals, an address of
// the other, so the network text is parsed only for the same protocol.
int network_contains(int proto, const char* network, const CIDR* addr) {
    if (protocol(addr) != proto) return 0;
    CIDR* net = parse_address(network);
    if (net == nullptr) return 0;
    int inside = cidr_contains(net, addr) == 0;
    cidr_free(net);
    return inside;
}

int equals_text(int proto, const char* other, const CIDR* addr) {
    if (protocol(addr) != proto) return 0;
    CIDR* parsed = parse_address(other);
    if (parsed == nullptr) return 0;
    int equal = cidr_equals(addr, parsed) == 0;
    cidr_free(parsed);
    return equal;
}

}  // namespace

namespace {

// libcidr fills the groups before the last "::" into the 16 address bytes
// without bounding them, so with more than seven colons before it, it writes
// past the address (and past the object). No address has that many; such a
// text is refused before libcidr sees it.
bool overruns_libcidr(const char* text) {
    const char* last = nullptr;
    for (const char* p = strstr(text, "::"); p != nullptr; p = strstr(p + 1, "::")) last = p;
    if (last == nullptr) return false;
    int colons = 0;
    for (const char* p = text; p < last; p++) colons += *p == ':';
    return colons > 7;
}

// In the standard IPv6 text form a colon begins or ends the text only as part
// of "::". libcidr reads a lone one there as a zero group, so the address
// would change: 1:2:3:4:5:6:7:8: would read as 2:3:4:5:6:7:8:0.
bool lone_colon_at_an_end(const char* text, const char* end) {
    if (end == text) return false;
    const bool single = end - text == 1;
    const bool leading = text[0] == ':' && (single || text[1] != ':');
    const bool trailing = end[-1] == ':' && (single || end[-2] != ':');
    return leading || trailing;
}

// The standard IPv6 text form has one to four hexadecimal digits a group, and
// at most eight groups, or seven beside a "::", an IPv4 tail counting as two.
// libcidr takes any number of digits whose value fits a group, keeps the last
// eight of any number of groups and lets "::" stand for no group at all, so it
// would take texts that are no address. The text is read up to the last "/",
// where libcidr's prefix length begins.
bool outside_ipv6_text_form(const char* text) {
    const char* end = strrchr(text, '/');
    if (end == nullptr) end = text + strlen(text);
    if (lone_colon_at_an_end(text, end)) return true;
    size_t groups = 0;
    bool compressed = false;
    for (const char* p = text; p < end;) {
        if (*p == ':') {
            compressed = compressed || (p + 1 < end && p[1] == ':');
            p++;
            continue;
        }
        const char* group = p;
        bool dotted = false;
        for (; p < end && *p != ':'; p++) dotted = dotted || *p == '.';
        if (!dotted && p - group > 4) return true;
        groups += dotted ? 2 : 1;
    }
    return groups > (compressed ? 7 : 8);
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// libcidr reads the prefix length after the last "/" into an int without
// bounding it first, so a number past the family's width wraps into range
// ("/4294967320" reads as /24), and a negative one reads as /0 or wraps as
// well. The number is judged by its value, which is capped while it is read,
// so no count of digits or leading zeros overflows it. A dotted mask
// ("/255.255.255.0") is left to libcidr.
bool prefix_out_of_range(const char* text, unsigned width) {
    const char* slash = strrchr(text, '/');
    if (slash == nullptr) return false;
    const char* p = slash + 1;
    const bool negative = *p == '-';
    if (negative) p++;
    if (!is_digit(*p)) return false;
    unsigned value = 0;
    for (; is_digit(*p); p++) {
        value = value * 10 + static_cast<unsigned>(*p - '0');
        if (value > width) value = width + 1;
    }
    if (*p == '.') return false;
    return negative || value > width;
}

}  // namespace

// libcidr also looks for reverse-lookup suffixes by comparing the last 8 to 13
// characters of the text without checking its length first, so on a shorter
// text it reads before the text's start. It gets a copy with room before it.
CIDR* parse_address(const char* text) {
    constexpr size_t kRoomBefore = 16;
    // libcidr takes a text with a colon for IPv6, any other for IPv4.
    const bool ipv6 = strchr(text, ':') != nullptr;
    if (prefix_out_of_range(text, ipv6 ? 128 : 32)) return nullptr;
    if (ipv6 && (outside_ipv6_text_form(text) || overruns_libcidr(text))) return nullptr;
    size_t length = strlen(text);
    char* copy = static_cast<char*>(calloc(kRoomBefore + length + 1, 1));
    if (copy == nullptr) return nullptr;
    memcpy(copy + kRoomBefore, text, length);
    CIDR* addr = cidr_from_str(copy + kRoomBefore);
    free(copy);
    return addr;
}

int regex_matches(const char* pattern, const char* text) {
    size_t length = strlen(text);
    if (length > INT_MAX) return 0;
    bool owned = false;
    pcre* re = compiled(pattern, &owned);
    pcre_extra limits;
    memset(&limits, 0, sizeof limits);
    limits.flags = PCRE_EXTRA_MATCH_LIMIT_RECURSION;
    limits.match_limit_recursion = kMatchRecursionLimit;
    int rc = pcre_exec(re, &limits, text, static_cast<int>(length), 0, 0, nullptr, 0);
    if (owned) pcre_free(re);
    return rc >= 0 ? 1 : 0;
}

int is_ipv4_cidr(const char* text) {
    return shape_matches(kIpv4CidrPattern, text, "./", ":");
}
int is_ipv4_single(const char* text) {
    return shape_matches(kIpv4SinglePattern, text, ".", ":/");
}
int is_ipv6_cidr(const char* text) {
    return shape_matches(kIpv6CidrPattern, text, "/", ".");
}
int is_ipv6_single(const char* text) {
    return shape_matches(kIpv6SinglePattern, text, "", "./");
}
int has_double_colon_twice(const char* text) {
    return strstr(text, "::") != nullptr && regex_matches(kDoubleColonTwicePattern, text);
}
int is_any_cidr(const char* text) {
    return is_ipv4_cidr(text) || is_ipv6_cidr(text) ? 1 : 0;
}
int is_any_single(const char* text) {
    return is_ipv4_single(text) || is_ipv6_single(text) ? 1 : 0;
}

int is_valid_address(const CIDR* addr) {
    return protocol(addr) != -1 ? 1 : 0;
}
int is_ipv4(const CIDR* addr) {
    return protocol(addr) == kIpv4 ? 1 : 0;
}
int is_ipv6(const CIDR* addr) {
    return protocol(addr) == kIpv6 ? 1 : 0;
}

// Every address of a /31 or /32 (a /127 or /128) is a host: such blocks have no
// room for separate network and broadcast addresses.
int is_ipv4_host(const CIDR* addr) {
    return is_ipv4(addr) && (!equals_network(addr) || cidr_get_pflen(addr) > 30) ? 1 : 0;
}
int is_ipv4_net(const CIDR* addr) {
    return is_ipv4(addr) && equals_network(addr) ? 1 : 0;
}
int is_ipv4_broadcast(const CIDR* addr) {
    return is_ipv4(addr) && equals_block_end(addr, cidr_addr_broadcast) &&
                   cidr_get_pflen(addr) <= 30
               ? 1
               : 0;
}
int is_ipv4_multicast(const CIDR* addr) {
    return network_contains(kIpv4, "224.0.0.0/4", addr);
}
int is_ipv4_loopback(const CIDR* addr) {
    return network_contains(kIpv4, "127.0.0.0/8", addr);
}
int is_ipv4_link_local(const CIDR* addr) {
    return network_contains(kIpv4, "169.254.0.0/16", addr);
}
int is_ipv4_rfc1918(const CIDR* addr) {
    return network_contains(kIpv4, "10.0.0.0/8", addr) ||
                   network_contains(kIpv4, "172.16.0.0/12", addr) ||
                   network_contains(kIpv4, "192.168.0.0/16", addr)
               ? 1
               : 0;
}
int is_ipv6_host(const CIDR* addr) {
    return is_ipv6(addr) && (!equals_network(addr) || cidr_get_pflen(addr) > 126) ? 1 : 0;
}
int is_ipv6_net(const CIDR* addr) {
    return is_ipv6(addr) && equals_network(addr) ? 1 : 0;
}
int is_ipv6_multicast(const CIDR* addr) {
    return network_contains(kIpv6, "ff00::/8", addr);
}
// Only fe80::/64 is in use for link-local addresses, not the whole fe80::/10.
int is_ipv6_link_local(const CIDR* addr) {
    return network_contains(kIpv6, "fe80::/64", addr);
}
int is_any_host(const CIDR* addr) {
    return is_ipv4_host(addr) || is_ipv6_host(addr) ? 1 : 0;
}
int is_any_net(const CIDR* addr) {
    return is_ipv4_net(addr) || is_ipv6_net(addr) ? 1 : 0;
}

int is_valid_intf_address(const CIDR* addr, const char* text, int allow_loopback) {
    if (addr == nullptr) return 0;
    if (is_ipv4_broadcast(addr)) return 0;
    if (is_ipv4_multicast(addr)) return 0;
    if (is_ipv6_multicast(addr)) return 0;
    if (is_ipv4_loopback(addr) && allow_loopback != 1) return 0;
    if (equals_text(kIpv6, "::1/128", addr)) return 0;
    if (equals_text(kIpv4, "0.0.0.0/0", addr)) return 0;
    if (network_contains(kIpv4, "0.0.0.0/8", addr)) return 0;
    if (equals_text(kIpv4, "255.255.255.255/32", addr)) return 0;
    if (is_any_host(addr) != 1) return 0;
    // An interface address must carry its prefix length.
    if (is_any_cidr(text) != 1) return 0;
    return 1;
}

void split_range(const char* range, char* left, char* right) {
    char* out = left;
    bool in_left = true;
    for (const char* in = range; *in != '\0'; in++) {
        if (in_left && *in == '-') {
            *out = '\0';
            out = right;
            in_left = false;
            continue;
        }
        *out++ = *in;
    }
    *out = '\0';
    if (in_left) *right = '\0';
}

namespace {

// What tells an IPv4 range from an IPv6 one; the steps are the same.
struct RangeFamily {
    const char* shape_pattern;
    int (*single_shape)(const char*);
    int proto;
    const char* malformed_line;    // the range text
    const char* not_address_line;  // the range text, then the half
    const char* wrong_order_line;  // the range text
};

const RangeFamily kIpv4Range = {
    kIpv4RangePattern,
    is_ipv4_single,
    kIpv4,
    "Malformed range %s: must be a pair of hyphen-separated IPv4 addresses\n",
    "Malformed range %s: %s is not a valid IPv4 address\n",
    "Malformed IPv4 range %s: its first address is greater than the last\n",
};

const RangeFamily kIpv6Range = {
    kIpv6RangePattern,
    is_ipv6_single,
    kIpv6,
    "Malformed range %s: must be a pair of hyphen-separated IPv6 addresses\n",
    "Malformed range %s: %s is not a valid IPv6 address\n",
    "Malformed IPv6 range %s: its first address is greater than the last\n",
};

// Negative, zero or positive as the first end is below, equal to or above the
// last, both read most significant byte first.
int compare_ends(const CIDR* first, const CIDR* last, int proto) {
    if (proto == kIpv4) {
        in_addr a{}, b{};
        cidr_to_inaddr(first, &a);
        cidr_to_inaddr(last, &b);
        uint32_t x = ntohl(a.s_addr), y = ntohl(b.s_addr);
        return x < y ? -1 : x > y ? 1 : 0;
    }
    in6_addr a{}, b{};
    cidr_to_in6addr(first, &a);
    cidr_to_in6addr(last, &b);
    return memcmp(a.s6_addr, b.s6_addr, sizeof a.s6_addr);
}

// Both ends agree in their first prefix_len bits: the last end lies within the
// network of the first end's block of that length.
int within_prefix(const char* first_text, const CIDR* last, unsigned prefix_len) {
    size_t size = strlen(first_text) + sizeof "/4294967295";
    char* block_text = static_cast<char*>(malloc(size));
    if (block_text == nullptr) return 0;
    snprintf(block_text, size, "%s/%u", first_text, prefix_len);
    CIDR* block = parse_address(block_text);
    free(block_text);
    if (block == nullptr) return 0;
    CIDR* network = cidr_addr_network(block);
    cidr_free(block);
    if (network == nullptr) return 0;
    int inside = cidr_contains(network, last) == 0;
    cidr_free(network);
    return inside;
}

// libcidr reads some texts of the IPv6 single shape (such as "1") as IPv4, so
// the protocol is tested too, not only that the half parsed. It also reads a
// second "::" as one zero group; an end that holds one is no address, as
// the single-address pre-check has it.
CIDR* parse_half(const char* half, int proto) {
    if (has_double_colon_twice(half)) return nullptr;
    CIDR* parsed = parse_address(half);
    if (parsed != nullptr && cidr_get_proto(parsed) != proto) {
        cidr_free(parsed);
        return nullptr;
    }
    return parsed;
}

int check_halves(const char* range, const char* left, const char* right, int prefix_len,
                 int verbose, const RangeFamily& family) {
    for (const char* half : {left, right}) {
        if (!family.single_shape(half)) {
            if (verbose) fprintf(stderr, family.not_address_line, range, half);
            return 0;
        }
    }
    CIDR* first = parse_half(left, family.proto);
    CIDR* last = parse_half(right, family.proto);
    int valid = 0;
    if (first == nullptr || last == nullptr) {
        if (verbose)
            fprintf(stderr, family.not_address_line, range, first == nullptr ? left : right);
    } else if (compare_ends(first, last, family.proto) > 0) {
        if (verbose) fprintf(stderr, family.wrong_order_line, range);
    } else if (prefix_len > 0) {
        // A range that crosses the prefix is not explained, by design.
        valid = within_prefix(left, last, static_cast<unsigned>(prefix_len));
    } else {
        valid = 1;
    }
    cidr_free(first);
    cidr_free(last);
    return valid;
}

int is_range(const char* range, int prefix_len, int verbose, const RangeFamily& family) {
    if (!regex_matches(family.shape_pattern, range)) {
        if (verbose) fprintf(stderr, family.malformed_line, range);
        return 0;
    }
    // Each half is at most as long as the whole text.
    size_t size = strlen(range) + 1;
    char* left = static_cast<char*>(malloc(size));
    char* right = static_cast<char*>(malloc(size));
    int valid = 0;
    if (left != nullptr && right != nullptr) {
        split_range(range, left, right);
        valid = check_halves(range, left, right, prefix_len, verbose, family);
    }
    free(left);
    free(right);
    return valid;
}

}  // namespace

int is_ipv4_range(const char* range, int prefix_len, int verbose) {
    return is_range(range, prefix_len, verbose, kIpv4Range);
}

int is_ipv6_range(const char* range, int prefix_len, int verbose) {
    return is_range(range, prefix_len, verbose, kIpv6Range);
}
