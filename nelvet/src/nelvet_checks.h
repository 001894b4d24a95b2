// The checks that nelvet's options name, each applied to the one address
// argument, with the line that explains a failure under --verbose.
#pragma once

#include "cidr.h"

enum CheckCode : int {
    kCheckValid = 10,
    kCheckIpv4 = 20,
    kCheckIpv4Cidr = 30,
    kCheckIpv4Single = 40,
    kCheckIpv4Host = 50,
    kCheckIpv4Net = 60,
    kCheckIpv4Broadcast = 70,
    kCheckIpv4Multicast = 90,
    kCheckIpv4Rfc1918 = 100,
    kCheckIpv4Loopback = 110,
    kCheckIpv4LinkLocal = 120,
    kCheckIpv6 = 130,
    kCheckIpv6Cidr = 140,
    kCheckIpv6Single = 150,
    kCheckIpv6Host = 160,
    kCheckIpv6Net = 170,
    kCheckIpv6Multicast = 190,
    kCheckIpv6LinkLocal = 200,
    kCheckValidIntfAddress = 220,
    kCheckAnyCidr = 230,
    kCheckAnySingle = 240,
    kCheckAnyHost = 260,
    kCheckAnyNet = 270,
};

// 1 when the text is an address worth checking: libcidr parsed it (addr is
// not null), it has one of the four address shapes, and it holds "::" at most
// once. Otherwise 0, explained on standard output when verbose.
int address_usable(const char* text, const CIDR* addr, int verbose);

// 1 when the check passes, else 0, explained on standard output when verbose.
// An unknown code fails.
int run_check(int code, const char* text, const CIDR* addr, int allow_loopback, int verbose);
