/*
 * Implements the checks behind nelvet's options as predicates that answer 1 for passed and 0 for
 * failed. address_usable is the gate: callers run it on the text and its parsed object before
 * run_check. run_check maps a check code to a test of the text's written shape, a test of the
 * parsed object, or a wrapper for the host, network and broadcast checks. The per-family host and
 * network wrappers test the family first, then that a prefix length is written, then the address
 * itself. They print the reason for the first failing step only when verbose is set.
 */
#include "nelvet_checks.h"

#include <cstdio>
#include <cstdlib>

#include "nelvet_functions.h"

namespace {

// Fails a check step, with its explanation when verbose. The line takes the
// address text, and the suggested network where it has a second "%s".
int fail(int verbose, const char* line, const char* text) {
    // The text is passed as printf's argument, never as its format, so a "%" in user input is
    // printed as is; returning 0 lets each wrapper fail in one return statement.
    if (verbose) printf(line, text);
    return 0;
}

// Fails a network check with the network of the address's block as suggestion.
int fail_suggesting_network(int verbose, const char* line, const char* text, const CIDR* addr) {
    // Quiet runs return before the network object is built, so the suggestion costs nothing unless
    // it is printed.
    if (!verbose) return 0;
    CIDR* network = cidr_addr_network(addr);
    char* network_text = network != nullptr ? cidr_to_str(network, CIDR_NOFLAGS) : nullptr;
    printf(line, text, network_text != nullptr ? network_text : "");
    free(network_text);
    cidr_free(network);
    return 0;
}

int ipv4_host(const char* text, const CIDR* addr, int verbose) {
    if (!is_ipv4(addr)) return fail(verbose, "%s is not a valid IPv4 address\n", text);
    if (!is_ipv4_cidr(text))
        return fail(verbose, "Cannot check if %s is a valid host address: missing prefix length\n",
                    text);
    if (!is_ipv4_host(addr))
        return fail(verbose, "%s is an IPv4 network address, not a host address\n", text);
    return 1;
}

int ipv4_net(const char* text, const CIDR* addr, int verbose) {
    if (!is_ipv4(addr)) return fail(verbose, "%s is not a valid IPv4 address\n", text);
    if (!is_ipv4_cidr(text))
        return fail(verbose,
                    "Cannot check if %s is a valid network address: missing prefix length\n", text);
    if (!is_ipv4_net(addr))
        return fail_suggesting_network(
            verbose, "%s is an IPv4 host address, not a network address. Did you mean %s?\n", text,
            addr);
    return 1;
}

int ipv4_broadcast(const char* text, const CIDR* addr, int verbose) {
    // There is no family step here: any text with the IPv4 prefix shape goes on, and the answer is
    // whatever is_ipv4_broadcast gives, with no explanation when it fails.
    if (!is_ipv4_cidr(text))
        return fail(verbose, "Cannot check if %s is a broadcast address: missing prefix length\n",
                    text);
    return is_ipv4_broadcast(addr);
}

int ipv6_host(const char* text, const CIDR* addr, int verbose) {
    if (!is_ipv6(addr)) return fail(verbose, "%s is not a valid IPv6 address\n", text);
    if (!is_ipv6_cidr(text))
        return fail(verbose,
                    "Cannot check if %s is a valid IPv6 host address: missing prefix length\n",
                    text);
    if (!is_ipv6_host(addr))
        return fail(verbose, "%s is an IPv6 network address, not a host address\n", text);
    return 1;
}

int ipv6_net(const char* text, const CIDR* addr, int verbose) {
    if (!is_ipv6(addr)) return fail(verbose, "%s is not a valid IPv6 address\n", text);
    if (!is_ipv6_cidr(text))
        return fail(verbose,
                    "Cannot check if %s is a valid IPv6 network address: missing prefix length\n",
                    text);
    if (!is_ipv6_net(addr))
        return fail_suggesting_network(
            verbose, "%s is an IPv6 host address, not a network address. Did you mean %s?\n", text,
            addr);
    return 1;
}

int any_host(const char* text, const CIDR* addr, int verbose) {
    if (!is_any_cidr(text))
        return fail(verbose, "Cannot check if %s is a valid host address: missing prefix length\n",
                    text);
    if (!is_any_host(addr))
        return fail(verbose, "%s is a network address, not a host address\n", text);
    return 1;
}

int any_net(const char* text, const CIDR* addr, int verbose) {
    if (!is_any_cidr(text))
        return fail(verbose,
                    "Cannot check if %s is a valid network address: missing prefix length\n", text);
    if (!is_any_net(addr))
        return fail_suggesting_network(
            verbose, "%s is a host address, not a network address. Did you mean %s?\n", text, addr);
    return 1;
}

}  // namespace

int address_usable(const char* text, const CIDR* addr, int verbose) {
    // The parse and the written shape must agree: a text that libcidr reads but that matches
    // neither the prefix shape nor the single-address shape is called malformed.
    if (!is_valid_address(addr) || !(is_any_cidr(text) || is_any_single(text)))
        return fail(verbose, "Malformed address %s\n", text);
    // libcidr reads a second "::" as a single zero group instead of refusing it.
    if (has_double_colon_twice(text)) {
        if (verbose) fputs("More than one \"::\" is not allowed in IPv6 addresses\n", stdout);
        return 0;
    }
    return 1;
}

int run_check(int code, const char* text, const CIDR* addr, int allow_loopback, int verbose) {
    // Shape codes (the _cidr and _single ones) look only at the text, family and property codes
    // only at the parsed object, and the wrappers at both; each answer is returned as the check
    // gives it.
    switch (code) {
        case kCheckValid:
            return is_valid_address(addr);
        case kCheckIpv4:
            return is_ipv4(addr);
        case kCheckIpv4Cidr:
            return is_ipv4_cidr(text);
        case kCheckIpv4Single:
            return is_ipv4_single(text);
        case kCheckIpv4Host:
            return ipv4_host(text, addr, verbose);
        case kCheckIpv4Net:
            return ipv4_net(text, addr, verbose);
        case kCheckIpv4Broadcast:
            return ipv4_broadcast(text, addr, verbose);
        case kCheckIpv4Multicast:
            return is_ipv4_multicast(addr);
        case kCheckIpv4Rfc1918:
            return is_ipv4_rfc1918(addr);
        case kCheckIpv4Loopback:
            return is_ipv4_loopback(addr);
        case kCheckIpv4LinkLocal:
            return is_ipv4_link_local(addr);
        case kCheckIpv6:
            return is_ipv6(addr);
        case kCheckIpv6Cidr:
            return is_ipv6_cidr(text);
        case kCheckIpv6Single:
            return is_ipv6_single(text);
        case kCheckIpv6Host:
            return ipv6_host(text, addr, verbose);
        case kCheckIpv6Net:
            return ipv6_net(text, addr, verbose);
        case kCheckIpv6Multicast:
            return is_ipv6_multicast(addr);
        case kCheckIpv6LinkLocal:
            return is_ipv6_link_local(addr);
        case kCheckValidIntfAddress:
            return is_valid_intf_address(addr, text, allow_loopback);
        case kCheckAnyCidr:
            return is_any_cidr(text);
        case kCheckAnySingle:
            return is_any_single(text);
        case kCheckAnyHost:
            return any_host(text, addr, verbose);
        case kCheckAnyNet:
            return any_net(text, addr, verbose);
        // An unknown code fails the check instead of passing it.
        default:
            return 0;
    }
}
