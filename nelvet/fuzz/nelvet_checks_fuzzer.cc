// Every check and range check over arbitrary text. The first byte picks the
// range prefix length and the loopback flag; the rest is the address text.
#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nelvet_checks.h"
#include "nelvet_functions.h"

namespace {

FILE* devnull;

constexpr int kCheckCodes[] = {
    kCheckValid,         kCheckIpv4,          kCheckIpv4Cidr,         kCheckIpv4Single,
    kCheckIpv4Host,      kCheckIpv4Net,       kCheckIpv4Broadcast,    kCheckIpv4Multicast,
    kCheckIpv4Rfc1918,   kCheckIpv4Loopback,  kCheckIpv4LinkLocal,    kCheckIpv6,
    kCheckIpv6Cidr,      kCheckIpv6Single,    kCheckIpv6Host,         kCheckIpv6Net,
    kCheckIpv6Multicast, kCheckIpv6LinkLocal, kCheckValidIntfAddress, kCheckAnyCidr,
    kCheckAnySingle,     kCheckAnyHost,       kCheckAnyNet,
};

void expect_answer(int answer) {
    if (answer != 0 && answer != 1) __builtin_trap();
}

// The prefix length as written after the "/" of a text with a prefix shape,
// capped so that no number of digits overflows it.
long written_prefix_length(const char* text) {
    long value = 0;
    for (const char* p = strrchr(text, '/') + 1; *p >= '0' && *p <= '9'; p++)
        value = std::min(value * 10 + (*p - '0'), 1000L);
    return value;
}

// A text of an IPv6 shape is usable as an IPv6 address exactly when the
// system library's reader of the standard text form takes the address, and
// both read the same 16 bytes. That reader knows no prefix length, so texts
// whose prefix length alone may refuse them are left out: one above 128, or
// one with a leading zero, which libcidr refuses.
void expect_standard_ipv6_reading(const std::string& text, const CIDR* addr, int usable) {
    const char* t = text.c_str();
    const bool with_prefix = is_ipv6_cidr(t);
    if (!with_prefix && !is_ipv6_single(t)) return;
    // "$" also matches before a final newline, which neither reader takes.
    if (text.find('\n') != std::string::npos) return;
    const size_t slash = text.rfind('/');
    if (with_prefix &&
        (written_prefix_length(t) > 128 || (text[slash + 1] == '0' && slash + 2 < text.size())))
        return;
    const std::string address = text.substr(0, slash);
    in6_addr standard{};
    const bool taken = inet_pton(AF_INET6, address.c_str(), &standard) == 1;
    if ((usable && is_ipv6(addr)) != taken) __builtin_trap();
    if (!taken) return;
    in6_addr read{};
    cidr_to_in6addr(addr, &read);
    if (memcmp(read.s6_addr, standard.s6_addr, sizeof read.s6_addr) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    devnull = fopen("/dev/null", "w");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int prefix_len = data[0] % 130;
    const int allow_loopback = data[0] & 1;
    // The program gets its text from the command line, so it never holds a NUL.
    const std::string text(reinterpret_cast<const char*>(data + 1),
                           strnlen(reinterpret_cast<const char*>(data + 1), size - 1));
    const char* t = text.c_str();

    // The explanations are real output: write them, but not into the log.
    FILE* saved_stdout = stdout;
    FILE* saved_stderr = stderr;
    stdout = devnull;
    stderr = devnull;

    // The shapes skip their pattern for texts it cannot match; it must agree.
    if (is_ipv4_cidr(t) != regex_matches(kIpv4CidrPattern, t) ||
        is_ipv4_single(t) != regex_matches(kIpv4SinglePattern, t) ||
        is_ipv6_cidr(t) != regex_matches(kIpv6CidrPattern, t) ||
        is_ipv6_single(t) != regex_matches(kIpv6SinglePattern, t) ||
        has_double_colon_twice(t) != regex_matches(kDoubleColonTwicePattern, t))
        __builtin_trap();

    CIDR* addr = parse_address(t);
    expect_answer(is_valid_address(addr));
    if (addr != nullptr) {
        // An object that libcidr cannot write back out was corrupted while parsing.
        char* written = cidr_to_str(addr, CIDR_NOFLAGS);
        if (written == nullptr) __builtin_trap();
        free(written);
    }
    const int usable = address_usable(t, addr, 1);
    expect_answer(usable);
    if (usable) {
        for (int code : kCheckCodes) expect_answer(run_check(code, t, addr, allow_loopback, 1));
        // A usable address parsed, and is of exactly one family.
        if (is_ipv4(addr) == is_ipv6(addr)) __builtin_trap();
        // Its prefix length is the one written, never one wrapped into range.
        if (is_any_cidr(t) && cidr_get_pflen(addr) != written_prefix_length(t)) __builtin_trap();
    }
    expect_standard_ipv6_reading(text, addr, usable);
    cidr_free(addr);

    expect_answer(is_ipv4_range(t, prefix_len % 33, 1));
    expect_answer(is_ipv6_range(t, prefix_len, 1));

    stdout = saved_stdout;
    stderr = saved_stderr;
    return 0;
}
