// The nelvet binary as scripts run it: arguments in, exit status and exact
// output out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_program.h"

namespace {

// The help text as nelvet prints it. expect_cases compares standard output byte for byte, so the
// trailing spaces on many lines and the line holding only two spaces are part of the expected
// text. Any change to the program's help wording must be made here as well, or every help and
// usage case fails.
const std::string kHelp =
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
// Help requests and refused command lines print this on standard output. It is the usage line,
// then the help text. The name in the usage line is the program name passed as the second argument
// of run_program, as UsageNamesTheProgramAsStarted shows with another name.
const std::string kUsage = "Usage: nelvet <OPTIONS> [STRING]\n" + kHelp;
// Printed on standard output for --version, and for -z as a case below shows, with status 0. It is
// matched exactly like the help text, so the version and notice lines must change here together
// with the program's.
const std::string kVersion =
    "nelvet 1.1\n"
    "\n"
    "Copyright (C) 2024 Brenlo maintainers and contributors\n"
    "License GPLv2+: GNU GPL version 2 or later <https://www.gnu.org/licenses/gpl-2.0.html>\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";
// Standard error when no option is given, with or without an address. Standard output then carries
// the usage text, and the status is 2.
const std::string kNoOption = "Error: at least one option expected!\n";
// Standard error when the options leave no argument or more than one. A lone "--" leaves none, as
// the range case in CommandLineProblems shows.
const std::string kArgumentCount = "Error: wrong number of arguments, one argument required!\n";
// The option reader's own diagnostic: only that one was written is checked.
const std::string kDiagnostic = "<diagnostic>";

// Every case below goes through here, so all run the same binary under the same program name. Only
// UsageNamesTheProgramAsStarted calls run_program with another name.
ProgramResult nelvet(const std::vector<std::string>& args) {
    return run_program(NELVET_BINARY, "nelvet", args);
}

// Builds the command line shown by SCOPED_TRACE, so a failing case names its arguments. Each
// argument is wrapped in single quotes, so an empty one stays visible: {"-H", ""} shows as nelvet
// '-H' ''.
std::string joined(const std::vector<std::string>& args) {
    std::string line = "nelvet";
    for (const std::string& arg : args) line += " '" + arg + "'";
    return line;
}

// One command line and everything it must produce. err may be kDiagnostic, which asks only for
// some non-empty standard error instead of an exact text.
struct CliCase {
    std::vector<std::string> args;
    // 0 for a passed check or for help and version, 1 for a failed check, 2 for a problem with the
    // command line or an option value.
    int status;
    std::string out;
    std::string err;
};

// Each case runs as its own process, in order. A mismatch in status or output is recorded and the
// loop goes on to the next case. Only a run that did not exit normally stops the rest of the list,
// because ASSERT_TRUE returns from this function.
void expect_cases(const std::vector<CliCase>& cases) {
    for (const CliCase& c : cases) {
        ProgramResult r = nelvet(c.args);
        // The trace lasts to the end of this iteration, so every failure below is reported with
        // the command line that caused it.
        SCOPED_TRACE(joined(c.args));
        // A run ended by a signal has no exit status to compare; its status field is printed as
        // the signal instead.
        ASSERT_TRUE(r.exited) << "signal " << r.status;
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        // The option reader's own wording is not pinned down here, so for refused options any
        // non-empty standard error passes.
        if (c.err == kDiagnostic)
            EXPECT_NE(r.err, "");
        else
            EXPECT_EQ(r.err, c.err);
    }
}

// A passed check gives 0 and a failed one 1, with nothing printed unless a verbose check explains
// itself. Options and the address may come in any order. A run with only --verbose still vets the
// address and passes a well-formed one.
TEST(NelvetCliTest, ChecksAndTheirExitStatus) {
    // "/33" has the IPv4 CIDR shape, but prefix_out_of_range reads it as 33, over 32, so
    // parse_address refuses it. "/4294967320" is capped at 33 in the same way while it is read,
    // instead of wrapping to 24. "/033" and "/0000000032" fail earlier, because the IPv4 CIDR
    // pattern allows no leading zero.
    expect_cases({
        {{"--is-ipv4", "192.0.2.1"}, 0, "", ""},
        {{"192.0.2.1", "--is-ipv4"}, 0, "", ""},
        {{"--is-ipv6", "192.0.2.1"}, 1, "", ""},
        {{"--is-ipv6", "--verbose", "192.0.2.1"}, 1, "", ""},
        {{"--verbose", "192.0.2.1"}, 0, "", ""},
        {{"--", "192.0.2.1"}, 0, "", ""},
        // Several checks, all of which must pass.
        {{"--is-ipv4", "--is-ipv4-cidr", "--is-ipv4-host", "--is-ipv4-rfc1918", "10.1.2.3/8"},
         0,
         "",
         ""},
        {{"--is-ipv4", "--is-ipv4-cidr", "--is-ipv4-loopback", "10.1.2.3/8"}, 1, "", ""},
        {{"--is-ipv6", "--is-ipv6-link-local", "--is-valid-intf-address", "fe80::1/64"}, 0, "", ""},
        {{"--is-ipv6-multicast", "--is-any-single", "ff02::1"}, 0, "", ""},
        {{"--is-valid-intf-address", "127.0.0.1/8"}, 1, "", ""},
        {{"--is-valid-intf-address", "--allow-loopback", "127.0.0.1/8"}, 0, "", ""},
        // Grouped short options, each taken as if written apart.
        {{"-cd", "192.0.2.1/24"}, 0, "", ""},
        {{"-cd", "192.0.2.1"}, 1, "", ""},
        {{"-uC", "127.0.0.1/8"}, 0, "", ""},
        {{"-cfV", "192.0.2.1"},
         1,
         "Cannot check if 192.0.2.1 is a valid host address: missing prefix length\n",
         ""},
        // Abbreviations; an exact name is never ambiguous.
        {{"--is-valid-i", "10.0.0.1/24"}, 0, "", ""},
        {{"--is-valid-i", "10.0.0.1"}, 1, "", ""},
        {{"--is-ipv4", "::1"}, 1, "", ""},
        {{"--is-ipv6-l", "fe80::1"}, 0, "", ""},
        // An IPv4 prefix length above 32 is no address, however it is written;
        // 32 and 0 stay valid.
        {{"--is-valid", "1.2.3.4/4294967295"}, 1, "", ""},
        {{"--is-valid-intf-address", "10.0.0.1/4294967320"}, 1, "", ""},
        {{"--is-ipv4-rfc1918", "10.0.0.1/4294967320"}, 1, "", ""},
        {{"--is-ipv4-net", "1.2.3.4/4294967328"}, 1, "", ""},
        {{"--is-ipv4-host", "1.2.3.4/99999999999999999999999999999999"}, 1, "", ""},
        {{"--is-valid", "1.2.3.4/33"}, 1, "", ""},
        {{"--is-valid", "1.2.3.4/033"}, 1, "", ""},
        {{"--is-valid", "1.2.3.4/0000000032"}, 1, "", ""},
        {{"--is-ipv4-net", "1.2.3.4/32"}, 0, "", ""},
        {{"--is-ipv4-net", "0.0.0.0/0"}, 0, "", ""},
        // IPv6: at most eight groups, seven beside a "::".
        {{"--is-ipv6", "1:2:3:4:5:6:7:8"}, 0, "", ""},
        {{"--is-ipv6", "1:2:3:4:5:6:7::"}, 0, "", ""},
        {{"--is-ipv6", "::2:3:4:5:6:7:8"}, 0, "", ""},
        {{"--is-ipv6", "1:2:3:4:5:6:7:8:9:a"}, 1, "", ""},
        {{"--is-ipv6", "1:2:3:4:5:6:7:8:9:a:b:c:d:e:f"}, 1, "", ""},
        {{"--is-valid", "1:2:3:4:5:6:7:8:9:a:b:c:d:e:f:1:2:3:4:5"}, 1, "", ""},
        {{"--is-ipv6", "1:2:3:4:5:6:7:8::"}, 1, "", ""},
        {{"--is-ipv6", "::1:2:3:4:5:6:7:8"}, 1, "", ""},
        {{"--is-ipv6-host", "1:2:3:4:5:6:7:8:9/64"}, 1, "", ""},
        // A colon at either end only within "::"; one to four digits a group.
        {{"--is-valid-intf-address", "1:2:3:4:5:6:7:8:/64"}, 1, "", ""},
        {{"--is-ipv6", ":1:2:3:4:5:6:7:8"}, 1, "", ""},
        {{"--is-ipv6", "1::2:"}, 1, "", ""},
        {{"--is-ipv6", "::"}, 0, "", ""},
        {{"--is-ipv6", "00001::"}, 1, "", ""},
        {{"--is-ipv6", "1::" + std::string(1000, '0') + "1"}, 1, "", ""},
        {{"--is-ipv6-host", "0001:abcd::FFFF/64"}, 0, "", ""},
    });
}

// Explanations from the checks and from the address vetting go to standard output, never standard
// error, one line a failure. A text is echoed as given, so an argument ending in a newline doubles
// the line end. Without --verbose the same failures print nothing.
TEST(NelvetCliTest, VerboseExplainsTheFailure) {
    // "1:2:3:4:5:6:7:8:9:a" is refused by outside_ipv6_text_form: ten groups and no "::", over the
    // eight allowed. "1:2:3:4:5:6:7:8:/16" is refused by lone_colon_at_an_end, since the text
    // before the slash ends in a single colon. Both then read as malformed addresses.
    expect_cases({
        {{"--verbose", "foo"}, 1, "Malformed address foo\n", ""},
        {{"--is-valid", "--verbose", "192.0.2.1\n"}, 1, "Malformed address 192.0.2.1\n\n", ""},
        {{"-aV", "999.1.1.1"}, 1, "Malformed address 999.1.1.1\n", ""},
        {{"-aV", "01.2.3.4"}, 1, "Malformed address 01.2.3.4\n", ""},
        {{"--is-valid", "1::2::3"}, 1, "", ""},
        {{"--verbose", "--is-ipv4-net", "10.0.0.1/4294967320"},
         1,
         "Malformed address 10.0.0.1/4294967320\n",
         ""},
        {{"--verbose", "--is-ipv6", "1:2:3:4:5:6:7:8:9:a"},
         1,
         "Malformed address 1:2:3:4:5:6:7:8:9:a\n",
         ""},
        {{"--is-ipv6-net", "-V", "1:2:3:4:5:6:7:8:/16"},
         1,
         "Malformed address 1:2:3:4:5:6:7:8:/16\n",
         ""},
        {{"--verbose", "--is-valid", "1::2::3"},
         1,
         "More than one \"::\" is not allowed in IPv6 addresses\n",
         ""},
        {{"--is-ipv4-host", "--verbose", "192.0.2.1"},
         1,
         "Cannot check if 192.0.2.1 is a valid host address: missing prefix length\n",
         ""},
        {{"--is-ipv4-host", "--verbose", "192.0.2.0/24"},
         1,
         "192.0.2.0/24 is an IPv4 network address, not a host address\n",
         ""},
        {{"--is-ipv4-host", "--verbose", "::1/64"}, 1, "::1/64 is not a valid IPv4 address\n", ""},
        {{"--is-ipv4-net", "--verbose", "192.0.2.1/24"},
         1,
         "192.0.2.1/24 is an IPv4 host address, not a network address. Did you mean "
         "192.0.2.0/24?\n",
         ""},
        {{"--is-ipv4-net", "--verbose", "192.0.2.1"},
         1,
         "Cannot check if 192.0.2.1 is a valid network address: missing prefix length\n",
         ""},
        {{"--is-ipv4-broadcast", "-V", "192.0.2.1"},
         1,
         "Cannot check if 192.0.2.1 is a broadcast address: missing prefix length\n",
         ""},
        {{"-hV", "192.0.2.1/24"}, 1, "", ""},
        {{"-hV", "192.0.2.255/24"}, 0, "", ""},
        {{"--is-ipv6-host", "-V", "2001:db8::1"},
         1,
         "Cannot check if 2001:db8::1 is a valid IPv6 host address: missing prefix length\n",
         ""},
        {{"--is-ipv6-host", "-V", "2001:db8::/64"},
         1,
         "2001:db8::/64 is an IPv6 network address, not a host address\n",
         ""},
        {{"--is-ipv6-net", "-V", "2001:db8::/64"}, 0, "", ""},
        {{"--is-ipv6-net", "-V", "2001:db8::1"},
         1,
         "Cannot check if 2001:db8::1 is a valid IPv6 network address: missing prefix length\n",
         ""},
        {{"--is-ipv6-net", "-V", "2001:db8::1/64"},
         1,
         "2001:db8::1/64 is an IPv6 host address, not a network address. Did you mean "
         "2001:db8::/64?\n",
         ""},
        {{"--is-ipv6-net", "-V", "10.0.0.0/8"}, 1, "10.0.0.0/8 is not a valid IPv6 address\n", ""},
        {{"--is-any-net", "--verbose", "2001:db8::1/32"},
         1,
         "2001:db8::1/32 is a host address, not a network address. Did you mean "
         "2001:db8::/32?\n",
         ""},
        {{"--is-any-net", "--verbose", "2001:db8::1"},
         1,
         "Cannot check if 2001:db8::1 is a valid network address: missing prefix length\n",
         ""},
        {{"--is-any-host", "--verbose", "2001:db8::/32"},
         1,
         "2001:db8::/32 is a network address, not a host address\n",
         ""},
        {{"--is-any-host", "--verbose", "10.0.0.1"},
         1,
         "Cannot check if 10.0.0.1 is a valid host address: missing prefix length\n",
         ""},
        // The check given last runs first and explains itself; the rest do not run.
        {{"--is-ipv4", "--is-ipv6-host", "--verbose", "192.0.2.1/24"},
         1,
         "192.0.2.1/24 is not a valid IPv6 address\n",
         ""},
        {{"--is-ipv6-host", "--is-ipv4-net", "--verbose", "192.0.2.1/24"},
         1,
         "192.0.2.1/24 is an IPv4 host address, not a network address. Did you mean "
         "192.0.2.0/24?\n",
         ""},
    });
}

// Digits alone are one IPv4 number, decimal or octal; a dotted mask and an
// IPv4 tail have no address shape.
TEST(NelvetCliTest, LenientTextsAsTheReadmeTellsThem) {
    expect_cases({
        {{"--is-ipv4-loopback", "2130706433"}, 0, "", ""},
        {{"--is-ipv4-loopback", "017700000001"}, 0, "", ""},
        {{"--is-any-net", "-V", "011/31"},
         1,
         "011/31 is a host address, not a network address. Did you mean 0.0.0.8/31?\n",
         ""},
        {{"-V", "--is-ipv4", "08"}, 1, "Malformed address 08\n", ""},
        {{"-V", "--is-valid", "4294967296"}, 1, "Malformed address 4294967296\n", ""},
        {{"--is-ipv6-single", "1"}, 0, "", ""},
        {{"--is-ipv4-single", "1"}, 1, "", ""},
        {{"--is-valid-intf-address", "167772161/24"}, 0, "", ""},
        {{"-V", "--is-ipv4-host", "167772161/24"},
         1,
         "Cannot check if 167772161/24 is a valid host address: missing prefix length\n",
         ""},
        {{"-V", "--is-valid", "10.0.0.1/255.255.255.0"},
         1,
         "Malformed address 10.0.0.1/255.255.255.0\n",
         ""},
        {{"-V", "--is-ipv6", "::ffff:192.0.2.1"}, 1, "Malformed address ::ffff:192.0.2.1\n", ""},
        {{"--is-valid-intf-address", "64:ff9b::192.0.2.1/96"}, 1, "", ""},
        {{"-V", "--is-ipv6-range", "::ffff:1.2.3.4-::ffff:1.2.3.5"},
         1,
         "",
         "Malformed range ::ffff:1.2.3.4-::ffff:1.2.3.5: must be a pair of hyphen-separated IPv6 "
         "addresses\n"},
    });
}

// A range option replaces every other check: the check options and the address vetting do not run.
// With both range options given, the IPv4 one decides. Range explanations go to standard error,
// unlike those of the checks.
TEST(NelvetCliTest, RangeModeDecidesAlone) {
    expect_cases({
        {{"--is-ipv4-range", "10.0.0.1-10.0.0.5"}, 0, "", ""},
        // The check options and the address pre-checks are not run.
        {{"--is-ipv4-range", "--is-ipv6", "10.0.0.1-10.0.0.5"}, 0, "", ""},
        {{"--is-ipv6", "--is-ipv6-range", "2001:db8::1-2001:db8::ff"}, 0, "", ""},
        // The IPv4 range check wins when both are asked for.
        {{"--is-ipv6-range", "--is-ipv4-range", "10.0.0.1-10.0.0.5"}, 0, "", ""},
        {{"--is-ipv4-range", "-V", "10.0.0.5-10.0.0.1"},
         1,
         "",
         "Malformed IPv4 range 10.0.0.5-10.0.0.1: its first address is greater than the last\n"},
        {{"--is-ipv6-range", "-V", "1-2"},
         1,
         "",
         "Malformed range 1-2: 1 is not a valid IPv6 address\n"},
        // Both ends in the standard IPv6 text form.
        {{"--is-ipv6-range", "-V", "1::2::3-::4"},
         1,
         "",
         "Malformed range 1::2::3-::4: 1::2::3 is not a valid IPv6 address\n"},
        {{"--is-ipv6-range", "::4-1::2::3"}, 1, "", ""},
        {{"--is-ipv6-range", "1:2:3:4:5:6:7:8:9-1:2:3:4:5:6:7:8:a"}, 1, "", ""},
        {{"--is-ipv6-range", "::1-1:2:3:4:5:6:7:8:9:a:b:c:d:e:f"}, 1, "", ""},
        {{"--is-ipv6-range", "::1-1:2:3:4:5:6:7::"}, 0, "", ""},
        {{"--is-ipv6-range", "::1-1:2:3:4:5:6:7:8"}, 0, "", ""},
        {{"--is-ipv6-range", "::1-1:2:3:4:5:6:7:"}, 1, "", ""},
        {{"--is-ipv6-range", "::1-1:2:3:4:5:6:7:00000008"}, 1, "", ""},
        // The prefix length in each of its forms.
        {{"-F", "-H", "24", "10.0.0.1-10.0.1.1"}, 1, "", ""},
        {{"-F", "-H24", "10.0.0.1-10.0.1.1"}, 1, "", ""},
        {{"-F", "--range-prefix-length", "24", "10.0.0.1-10.0.1.1"}, 1, "", ""},
        {{"-F", "--range-prefix-length=24", "10.0.0.1-10.0.1.1"}, 1, "", ""},
        {{"-F", "--range-p=24", "10.0.0.1-10.0.1.1"}, 1, "", ""},
        {{"-F", "-H", "+24", "10.0.0.1-10.0.1.1"}, 1, "", ""},
        {{"-F", "-H", " 24", "10.0.0.1-10.0.1.1"}, 1, "", ""},
        {{"-F", "-H", "24", "-V", "10.0.0.1-10.0.0.200"}, 0, "", ""},
        {{"-F", "-H", "24", "-H", "0", "10.0.0.1-10.0.1.1"}, 0, "", ""},
        {{"-F", "-H", "32", "10.0.0.1-10.0.0.1"}, 0, "", ""},
        {{"-G", "-H", "128", "::1-::1"}, 0, "", ""},
        {{"-G", "-H", "64", "2001:db8::1-2001:db8:0:1::1"}, 1, "", ""},
        // Without a range option the prefix length is ignored.
        {{"--range-prefix-length", "24", "--is-ipv4", "10.0.0.1"}, 0, "", ""},
        {{"--is-ipv4-range", "-H", "33", "10.0.0.1-10.0.0.2"},
         2,
         "",
         "Error: prefix length cannot exceed 32 for IPv4!\n"},
        {{"--is-ipv6-range", "-H", "33", "-V", "10.0.0.1-10.0.0.2"},
         1,
         "",
         "Malformed range 10.0.0.1-10.0.0.2: must be a pair of hyphen-separated IPv6 addresses\n"},
    });
}

// Each value is refused with status 2 before any range is judged. The values cover one over 128,
// negative, trailing characters, empty or blank, a sign alone, too large to read, hexadecimal and
// an inner space.
TEST(NelvetCliTest, InvalidPrefixLengthIsAnError) {
    for (const std::string value :
         {"129", "-1", "24x", "", " ", "+", "99999999999999999999", "0x10", "2 4"}) {
        // The message repeats the value as given, so the empty value shows as "".
        expect_cases({{{"--is-ipv4-range", "-H", value, "10.0.0.1-10.0.0.2"},
                       2,
                       "",
                       "Error: \"" + value + "\" is not a valid prefix length\n"}});
    }
    // The prefix value is judged when its option is read, so an invalid value placed before
    // --version ends the run with 2. With --version first, the run ends with 0 before the value is
    // read.
    expect_cases({
        {{"--range-prefix-length=x", "--version"},
         2,
         "",
         "Error: \"x\" is not a valid prefix length\n"},
        {{"--version", "--range-prefix-length=x"}, 0, kVersion, ""},
    });
}

// A problem with the command line itself always ends with status 2 and the usage text on standard
// output, so a script cannot mistake it for a failed check.
TEST(NelvetCliTest, CommandLineProblems) {
    // Options are read left to right, and the first one that ends the run decides. In {"--foo",
    // "-?c"} the unknown option comes first and gives 2. In {"-c?", ...} the help request is
    // reached and gives 0, even though a check came before it in the same group.
    expect_cases({
        {{}, 2, kUsage, kNoOption},
        {{"192.0.2.1"}, 2, kUsage, kNoOption},
        {{"--is-ipv4"}, 2, kUsage, kArgumentCount},
        {{"--is-ipv4", "192.0.2.1", "192.0.2.2"}, 2, kUsage, kArgumentCount},
        {{"--is-ipv4-range", "--"}, 2, kUsage, kArgumentCount},
        // Refused options: unknown, ambiguous, given a value or missing one.
        // A mistyped check must not read as passed, so these end with 2.
        {{"--foo", "192.0.2.1"}, 2, kUsage, kDiagnostic},
        {{"-x", "192.0.2.1"}, 2, kUsage, kDiagnostic},
        {{"--is-ipv4-", "192.0.2.1"}, 2, kUsage, kDiagnostic},
        {{"--is-ipv4=yes", "192.0.2.1"}, 2, kUsage, kDiagnostic},
        {{"--help=yes"}, 2, kUsage, kDiagnostic},
        {{"--is-ipv4-range", "10.0.0.1-10.0.0.2", "--range-prefix-length"}, 2, kUsage, kDiagnostic},
        {{"192.0.2.1", "-H"}, 2, kUsage, kDiagnostic},
        {{"--foo", "--version"}, 2, kUsage, kDiagnostic},
        {{"--foo", "-?c"}, 2, kUsage, kDiagnostic},
        {{"192.0.2.1", "--is-ipv4-", "-?"}, 2, kUsage, kDiagnostic},
        // Help and version texts; the first option that ends the run decides.
        {{"--help"}, 0, kUsage, ""},
        {{"--he", "192.0.2.1"}, 0, kUsage, ""},
        {{"-?"}, 0, kUsage, ""},
        {{"-c?", "192.0.2.1"}, 0, kUsage, ""},
        {{"--is-ipv4", "-?c", "192.0.2.1"}, 0, kUsage, ""},
        {{"192.0.2.1", "-?c"}, 0, kUsage, ""},
        {{"192.0.2.1", "--is-ipv4", "-c?"}, 0, kUsage, ""},
        {{"--version"}, 0, kVersion, ""},
        {{"-z", "--foo"}, 0, kVersion, ""},
        {{"--help", "--version"}, 0, kUsage, ""},
    });
}

// Only the help request's output is checked here, so the address-free run still exits 0.
TEST(NelvetCliTest, UsageNamesTheProgramAsStarted) {
    ProgramResult r = run_program(NELVET_BINARY, "/opt/bin/check-addr", {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Usage: /opt/bin/check-addr <OPTIONS> [STRING]\n" + kHelp);
}

// Arguments far longer than any address end with an answer, never a signal.
TEST(NelvetCliTest, VeryLongArgumentsEndWithAStatus) {
    // A 30000-character run of hex digits has the IPv6 single shape, so it reaches the pattern
    // matcher. kMatchRecursionLimit makes such a match end with "no" instead of overflowing the
    // stack.
    const std::string hex(30000, 'a');
    const std::string digits(30000, '1');
    std::string colons = "1";
    // Builds "1::1::1…" with 1000 "::". outside_ipv6_text_form counts 1001 groups, and
    // overruns_libcidr counts far more than seven colons before the last "::". Either way
    // parse_address refuses it before libcidr reads it.
    for (int i = 0; i < 1000; i++) colons += "::1";
    // Each of these must end with status 1 and the exact output shown. For the range texts, the
    // half that fails is named on standard error only when -V is given.
    expect_cases({
        {{"--is-ipv6-single", hex}, 1, "", ""},
        {{"--is-valid", hex + "/64"}, 1, "", ""},
        {{"--is-valid", digits}, 1, "", ""},
        {{"--is-ipv6-range", hex + "-" + hex}, 1, "", ""},
        {{"--is-valid", "-V", colons}, 1, "Malformed address " + colons + "\n", ""},
        {{"--is-ipv6-range", "::-" + colons}, 1, "", ""},
        {{"--is-ipv4-range", digits + "-" + digits}, 1, "", ""},
        {{"--is-ipv4-range", "-V", "1.1.1.1-1.1.1.1" + digits},
         1,
         "",
         "Malformed range 1.1.1.1-1.1.1.1" + digits + ": 1.1.1.1" + digits +
             " is not a valid IPv4 address\n"},
    });
    // One argument can name thousands of checks.
    expect_cases({{{"-" + std::string(20000, 'c') + "d", "192.0.2.1/24"}, 0, "", ""}});
}

}  // namespace
