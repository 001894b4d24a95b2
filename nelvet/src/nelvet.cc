// nelvet: checks the one address argument against the checks named by its
// options and answers through the exit status: 0 passed, 1 failed, 2 when the
// command line cannot be used.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "cidr.h"
#include "nelvet_checks.h"
#include "nelvet_functions.h"

namespace {

// Exit statuses; run returns one of them and main passes it on unchanged.
constexpr int kPassed = 0;
constexpr int kFailed = 1;
constexpr int kError = 2;

// Printed after the usage line by print_usage, on stdout, for --help, -? and the command-line
// errors that print usage; --verbose and -V are not listed in it.
constexpr char kHelpText[] =
    "Address checking options:\n"
    "  --is-valid                 Check if STRING is a valid IPv4 or IPv6 address\n"
    "                               with or without prefix length\n"
    "  --is-any-cidr              Check if STRING is a valid IPv4 or IPv6 address\n"
    "                               with prefix length\n"
    "  --is-any-single            Check if STRING is a valid single IPv4 or IPv6 address\n"
    "  --is-any-host              Check if STRING is a valid IPv4 or IPv6 host address\n"
    "  --is-any-net               Check if STRING is a valid IPv4 or IPv6 network address\n"
    "  --is-ipv4                  Check if STRING is a valid IPv4 address with mask \n"
    "  --is-ipv4-cidr             Check if STRING is a valid CIDR-formatted address \n"
    "  --is-ipv4-single           Check if STRING is a valid single address\n"
    "                               (i.e. with no mask)\n"
    "  --is-ipv4-host             Check if STRING is a host address \n"
    "  --is-ipv4-net              Check if STRING is a network address \n"
    "  --is-ipv4-broadcast        Check if STRING is a broadcast address \n"
    "  --is-ipv4-multicast        Check if STRING is a multicast address \n"
    "  --is-ipv4-loopback         Check if STRING is a loopback address \n"
    "  --is-ipv4-link-local       Check if STRING is a link-local address \n"
    "  --is-ipv4-rfc1918          Check if STRING is a private (RFC1918) address \n"
    "  --is-ipv6                  Check if STRING is a valid IPv6 address \n"
    "  --is-ipv6-cidr             Check if STRING is a CIDR-formatted IPv6 address \n"
    "  --is-ipv6-single           Check if STRING is an IPv6 address with no mask \n"
    "  --is-ipv6-host             Check if STRING is an IPv6 host address \n"
    "  --is-ipv6-net              Check if STRING is an IPv6 network address \n"
    "  --is-ipv6-multicast        Check if STRING is an IPv6 multicast address \n"
    "  --is-ipv6-link-local       Check if STRING is an IPv6 link-local address \n"
    "  --is-valid-intf-address    Check if STRING is an IPv4 or IPv6 address that \n"
    "                               can be assigned to a network interface \n"
    "  --is-ipv4-range            Check if STRING is a valid IPv4 address range\n"
    "  --is-ipv6-range            Check if STRING is a valid IPv6 address range\n"
    "  \n"
    "Behavior options:\n"
    "  --allow-loopback             When used with --is-valid-intf-address,\n"
    "                                 makes IPv4 loopback addresses pass the check\n"
    "  --range-prefix-length <INT>  When used with --is-ipv4-range or --is-ipv6-range,\n"
    "                                 requires the range boundaries to lie within\n"
    "                                 a prefix of given length\n"
    "\n"
    "Other options:\n"
    "  --version                  Print version information and exit \n"
    "  --help                     Print help message and exit\n"
    "\n"
    "Exit codes:\n"
    "  0    if check passed,\n"
    "  1    if check failed,\n"
    "  2    if a problem occured (wrong option, internal error etc.)\n";

// Written to stdout for --version or -z, which ends run with kPassed before any later option or
// the address is read.
constexpr char kVersionText[] =
    "nelvet 1.1\n"
    "\n"
    "Copyright (C) 2024 Brenlo maintainers and contributors\n"
    "License GPLv2+: GNU GPL version 2 or later <https://www.gnu.org/licenses/gpl-2.0.html>\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

// One letter for each entry of kLongOptions but --help, so a long option and its short form reach
// the same case; only H takes a value, and "?" makes "-?" an accepted option.
constexpr char kShortOptions[] = "acdeABfghijklmnoprstuCDEFGH:z?V";
// --help has a value of its own, so that getopt_long answers '?' only for
// "-?" and for an option it refuses.
constexpr int kHelpLong = 0x100;

// Long names mapped onto the short letters, except --help, which returns kHelpLong; getopt_long
// also accepts any unambiguous abbreviation of a name. The all-null entry ends the table.
constexpr option kLongOptions[] = {
    {"is-valid", no_argument, nullptr, 'a'},
    {"is-ipv4", no_argument, nullptr, 'c'},
    {"is-ipv4-cidr", no_argument, nullptr, 'd'},
    {"is-ipv4-single", no_argument, nullptr, 'e'},
    {"is-any-cidr", no_argument, nullptr, 'A'},
    {"is-any-single", no_argument, nullptr, 'B'},
    {"is-ipv4-host", no_argument, nullptr, 'f'},
    {"is-ipv4-net", no_argument, nullptr, 'g'},
    {"is-ipv4-broadcast", no_argument, nullptr, 'h'},
    {"is-ipv4-multicast", no_argument, nullptr, 'i'},
    {"is-ipv4-loopback", no_argument, nullptr, 'j'},
    {"is-ipv4-link-local", no_argument, nullptr, 'k'},
    {"is-ipv4-rfc1918", no_argument, nullptr, 'l'},
    {"is-ipv6", no_argument, nullptr, 'm'},
    {"is-ipv6-cidr", no_argument, nullptr, 'n'},
    {"is-ipv6-single", no_argument, nullptr, 'o'},
    {"is-ipv6-host", no_argument, nullptr, 'p'},
    {"is-ipv6-net", no_argument, nullptr, 'r'},
    {"is-ipv6-multicast", no_argument, nullptr, 's'},
    {"is-ipv6-link-local", no_argument, nullptr, 't'},
    {"is-valid-intf-address", no_argument, nullptr, 'u'},
    {"allow-loopback", no_argument, nullptr, 'C'},
    {"is-any-host", no_argument, nullptr, 'D'},
    {"is-any-net", no_argument, nullptr, 'E'},
    {"is-ipv4-range", no_argument, nullptr, 'F'},
    {"is-ipv6-range", no_argument, nullptr, 'G'},
    {"range-prefix-length", required_argument, nullptr, 'H'},
    {"version", no_argument, nullptr, 'z'},
    {"help", no_argument, nullptr, kHelpLong},
    {"verbose", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// The check code of a check option, or 0 for any other option.
int check_code(int option) {
    // run tells a check option from any other option by a nonzero code, so no kCheck value may be
    // 0; --allow-loopback, the range options and the other options fall to the default.
    switch (option) {
        case 'a':
            return kCheckValid;
        case 'c':
            return kCheckIpv4;
        case 'd':
            return kCheckIpv4Cidr;
        case 'e':
            return kCheckIpv4Single;
        case 'A':
            return kCheckAnyCidr;
        case 'B':
            return kCheckAnySingle;
        case 'f':
            return kCheckIpv4Host;
        case 'g':
            return kCheckIpv4Net;
        case 'h':
            return kCheckIpv4Broadcast;
        case 'i':
            return kCheckIpv4Multicast;
        case 'j':
            return kCheckIpv4Loopback;
        case 'k':
            return kCheckIpv4LinkLocal;
        case 'l':
            return kCheckIpv4Rfc1918;
        case 'm':
            return kCheckIpv6;
        case 'n':
            return kCheckIpv6Cidr;
        case 'o':
            return kCheckIpv6Single;
        case 'p':
            return kCheckIpv6Host;
        case 'r':
            return kCheckIpv6Net;
        case 's':
            return kCheckIpv6Multicast;
        case 't':
            return kCheckIpv6LinkLocal;
        case 'u':
            return kCheckValidIntfAddress;
        case 'D':
            return kCheckAnyHost;
        case 'E':
            return kCheckAnyNet;
        default:
            return 0;
    }
}

// The checks in command-line order. It grows as options are read: grouped
// short options can name more checks than there are arguments.
struct CheckList {
    // Heap block owned by main and freed there after run returns; it starts null so that realloc
    // creates it.
    int* codes;
    // A check named twice is recorded, and run, twice.
    size_t count;
    size_t capacity;
};

// Grows the block to at least capacity ints and never shrinks it. On a failed realloc the old
// block and all fields stay as they were, so main can still free it.
bool check_list_reserve(CheckList* list, size_t capacity) {
    if (capacity <= list->capacity) return true;
    void* grown = realloc(list->codes, capacity * sizeof *list->codes);
    if (grown == nullptr) return false;
    list->codes = static_cast<int*>(grown);
    list->capacity = capacity;
    return true;
}

// Doubles the capacity when full: the ninth check grows the block from 8 to 16 ints, the
// seventeenth to 32. Doubling needs a nonzero capacity, which main's reserve of 8 gives.
bool check_list_append(CheckList* list, int code) {
    if (list->count == list->capacity && !check_list_reserve(list, 2 * list->capacity))
        return false;
    list->codes[list->count++] = code;
    return true;
}

// Tells "-?" from a refused option after getopt_long answered '?'. A refused
// short option, a value given to an option that takes none, or a missing
// value set optopt; an unknown or ambiguous long option leaves it 0, as an
// accepted option does, but has consumed its "--" argument whole. "-?" comes
// from a cluster of short options: either the reader is still inside it, or
// it was the cluster's last character.
bool asked_for_help(char** argv, int optind_before) {
    if (optopt != 0) return false;
    // For "nelvet --is-ipv5 x" optind goes from 1 to 2 and argv[1] starts with "--", so the answer
    // is an error; for "-a?" the '?' call also moves optind from 1 to 2, but argv[1][1] is 'a', so
    // it is help.
    bool consumed_long_option =
        optind > optind_before && argv[optind - 1][0] == '-' && argv[optind - 1][1] == '-';
    return !consumed_long_option;
}

// Usage goes to stdout even on errors; the error line, where there is one, goes to stderr.
void print_usage(const char* program) {
    printf("Usage: %s <OPTIONS> [STRING]\n", program);
    fputs(kHelpText, stdout);
}

// A decimal integer from 0 to 128, read as strtol reads base 10 (leading
// white space and a sign allowed) with nothing after the digits.
bool parse_prefix_length(const char* value, int* prefix_len) {
    char* end = nullptr;
    // strtol reports overflow only through errno, so errno is cleared first to tell a fresh ERANGE
    // from a stale value.
    errno = 0;
    long parsed = strtol(value, &end, 10);
    // Accepts " 24" and "+24"; refuses "", "24x", "129", "-1" and any value too large for long. On
    // refusal *prefix_len is left as it was.
    if (end == value || *end != '\0' || errno != 0 || parsed < 0 || parsed > 128) return false;
    *prefix_len = static_cast<int>(parsed);
    return true;
}

// Parses the text once and gives the same object to address_usable and every check; an unusable
// text fails whatever checks were asked for, and with no checks a usable text passes.
int check_address(const char* text, const CheckList& checks, int allow_loopback, int verbose) {
    CIDR* addr = parse_address(text);
    int status = kFailed;
    if (address_usable(text, addr, verbose)) {
        // Run from the last given, so that among several failing checks the
        // one named last on the command line explains itself.
        status = kPassed;
        // The first failing check stops the loop, so checks named before it are neither run nor
        // explained.
        for (size_t i = checks.count; i > 0; i--) {
            if (!run_check(checks.codes[i - 1], text, addr, allow_loopback, verbose)) {
                status = kFailed;
                break;
            }
        }
    }
    cidr_free(addr);
    return status;
}

// Options only set flags or extend the list; the address is judged after the loop. --help, -?,
// --version and option errors end the run at once, before any later option is read.
int run(int argc, char** argv, CheckList* checks) {
    int allow_loopback = 0;
    int ipv4_range = 0;
    int ipv6_range = 0;
    int verbose = 0;
    // Stays 0 unless --range-prefix-length is given; given more than once, the last value counts.
    int range_prefix_len = 0;

    for (;;) {
        // Kept so that asked_for_help can see whether this call consumed a whole argument.
        int optind_before = optind;
        int option = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
        if (option == -1) break;
        if (int code = check_code(option)) {
            if (!check_list_append(checks, code)) {
                fputs("Error: could not allocate memory!\n", stderr);
                return kError;
            }
            continue;
        }
        switch (option) {
            case 'C':
                allow_loopback = 1;
                break;
            case 'F':
                ipv4_range = 1;
                break;
            case 'G':
                ipv6_range = 1;
                break;
            case 'V':
                verbose = 1;
                break;
            case 'H':
                // The value comes from "--range-prefix-length 24", "--range-prefix-length=24" or
                // "-H24"; only the range up to 128 is enforced here, the IPv4 limit of 32 later.
                if (!parse_prefix_length(optarg, &range_prefix_len)) {
                    fprintf(stderr, "Error: \"%s\" is not a valid prefix length\n", optarg);
                    return kError;
                }
                break;
            case 'z':
                fputs(kVersionText, stdout);
                return kPassed;
            case kHelpLong:
                print_usage(argv[0]);
                return kPassed;
            case '?':
                print_usage(argv[0]);
                // A mistyped check must not read as a passed one.
                return asked_for_help(argv, optind_before) ? kPassed : kError;
            // Every letter of kShortOptions and every value in kLongOptions has a case above, so
            // this is reached only by a value without one.
            default:
                print_usage(argv[0]);
                return kError;
        }
    }

    // getopt_long moves non-options behind the options, so optind is still 1 when no option was
    // given; a lone address is refused here.
    if (optind <= 1) {
        fputs("Error: at least one option expected!\n", stderr);
        print_usage(argv[0]);
        return kError;
    }
    if (argc - optind != 1) {
        fputs("Error: wrong number of arguments, one argument required!\n", stderr);
        print_usage(argv[0]);
        return kError;
    }
    const char* text = argv[optind];

    // A range option replaces the address checks: check options and --allow-loopback are then
    // ignored, and --is-ipv4-range wins when both range options are given.
    if (ipv4_range) {
        // The shared value was checked only against 128 while options were read, so
        // --range-prefix-length 33 is refused here and accepted with --is-ipv6-range.
        if (range_prefix_len > 32) {
            fputs("Error: prefix length cannot exceed 32 for IPv4!\n", stderr);
            return kError;
        }
        return is_ipv4_range(text, range_prefix_len, verbose) ? kPassed : kFailed;
    }
    if (ipv6_range) return is_ipv6_range(text, range_prefix_len, verbose) ? kPassed : kFailed;

    return check_address(text, *checks, allow_loopback, verbose);
}

}  // namespace

int main(int argc, char** argv) {
    CheckList checks = {nullptr, 0, 0};
    // Allocated before any option is read; a failure is reported through the same error status as
    // a bad command line.
    if (!check_list_reserve(&checks, 8)) {
        fputs("Error: could not allocate memory!\n", stderr);
        return kError;
    }
    int status = run(argc, argv, &checks);
    free(checks.codes);
    return status;
}
