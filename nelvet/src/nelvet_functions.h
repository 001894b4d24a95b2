// The tests nelvet can apply to one address text: shapes look only at the
// characters of the text, predicates at the address as libcidr parsed it, and
// the range checks at a text of two addresses joined by a hyphen.
// Every test answers 1 (yes) or 0 (no) and prints nothing, except the range
// checks, which explain an invalid range on standard error when asked to.
#pragma once

#include "cidr.h"

// The shape patterns, as PCRE receives them.
constexpr char kIpv4CidrPattern[] = R"(^((([1-9]\d{0,2}|0)\.){3}([1-9]\d{0,2}|0)\/([1-9]\d*|0))$)";
constexpr char kIpv4SinglePattern[] = R"(^((([1-9]\d{0,2}|0)\.){3}([1-9]\d{0,2}|0))$)";
constexpr char kIpv6CidrPattern[] = R"(^((([0-9a-fA-F\:])+)(\/\d{1,3}))$)";
constexpr char kIpv6SinglePattern[] = R"(^(([0-9a-fA-F\:])+)$)";
constexpr char kDoubleColonTwicePattern[] = R"(.*(::).*\1)";
constexpr char kIpv4RangePattern[] = R"(^([0-9\.]+\-[0-9\.]+)$)";
constexpr char kIpv6RangePattern[] = R"(^([0-9a-fA-F:]+\-[0-9a-fA-F:]+)$)";

// 1 when the PCRE pattern matches somewhere in text. A matching error (such as
// the recursion limit on a very long text) answers 0. A pattern that does not
// compile is a programming error and aborts the process. A compiled pattern is
// kept for the rest of the run, so pattern must stay unchanged (the patterns
// above).
int regex_matches(const char* pattern, const char* text);

// Shapes, on the address text.
int is_ipv4_cidr(const char* text);
int is_ipv4_single(const char* text);
int is_ipv6_cidr(const char* text);
int is_ipv6_single(const char* text);
int has_double_colon_twice(const char* text);
int is_any_cidr(const char* text);
int is_any_single(const char* text);

// libcidr's parse of an address text (cidr_from_str), or null when it refuses
// the text or when the text is no address that libcidr would take anyway (a
// prefix length past the family's width, an IPv6 text outside the standard
// form: too many groups, a group of more than four digits, a lone colon at
// either end). Every parse goes through here; see the definition for why.
CIDR* parse_address(const char* text);

// Predicates, on the parsed address; a null address answers 0 everywhere.
int is_valid_address(const CIDR* addr);
int is_ipv4(const CIDR* addr);
int is_ipv4_host(const CIDR* addr);
int is_ipv4_net(const CIDR* addr);
int is_ipv4_broadcast(const CIDR* addr);
int is_ipv4_multicast(const CIDR* addr);
int is_ipv4_loopback(const CIDR* addr);
int is_ipv4_link_local(const CIDR* addr);
int is_ipv4_rfc1918(const CIDR* addr);
int is_ipv6(const CIDR* addr);
int is_ipv6_host(const CIDR* addr);
int is_ipv6_net(const CIDR* addr);
int is_ipv6_multicast(const CIDR* addr);
int is_ipv6_link_local(const CIDR* addr);
int is_any_host(const CIDR* addr);
int is_any_net(const CIDR* addr);
// An address that may be assigned to an interface: a host address written with
// its prefix length, neither broadcast, multicast, unspecified nor loopback
// (IPv4 loopback passes when allow_loopback is 1).
int is_valid_intf_address(const CIDR* addr, const char* text, int allow_loopback);

// Copies the text before the first hyphen into left and the rest after it into
// right. Each must have room for strlen(range) + 1 characters.
void split_range(const char* range, char* left, char* right);

// prefix_len 0 means no prefix condition; otherwise both ends must agree in
// their first prefix_len bits (the caller keeps it within the family's width).
int is_ipv4_range(const char* range, int prefix_len, int verbose);
int is_ipv6_range(const char* range, int prefix_len, int verbose);
