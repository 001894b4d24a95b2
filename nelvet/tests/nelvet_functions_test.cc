/*
 * Tests the address, regex and range functions from nelvet_functions.h with gtest. yes_answers
 * runs every shape check on the raw text and every predicate on the libcidr parse of that same
 * text, then folds the results into one space-separated list of the names that answered 1. Each
 * table case can therefore state in a single string which functions accept a text and, by leaving
 * names out, which refuse it. Other tests cover the recursion limit on very long texts, the exit
 * on a pattern that does not compile, how split_range divides a range, and what the range checkers
 * answer and write to standard error with verbose off and on.
 */
#include "nelvet_functions.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Every shape and predicate, applied to one text; the answer lists the names
// of those that said yes, in this order.
std::string yes_answers(const std::string& text) {
    // t borrows text's buffer, which lives until the function returns, so every call below sees
    // the same characters.
    const char* t = text.c_str();
    CIDR* addr = parse_address(t);
    struct Answer {
        const char* name;
        int value;
    };
    const Answer answers[] = {
        {"v4cidr", is_ipv4_cidr(t)},
        {"v4single", is_ipv4_single(t)},
        {"v6cidr", is_ipv6_cidr(t)},
        {"v6single", is_ipv6_single(t)},
        {"dcolon", has_double_colon_twice(t)},
        {"anycidr", is_any_cidr(t)},
        {"anysingle", is_any_single(t)},
        {"valid", is_valid_address(addr)},
        {"v4", is_ipv4(addr)},
        {"v4host", is_ipv4_host(addr)},
        {"v4net", is_ipv4_net(addr)},
        {"v4bcast", is_ipv4_broadcast(addr)},
        {"v4mcast", is_ipv4_multicast(addr)},
        {"v4loop", is_ipv4_loopback(addr)},
        {"v4ll", is_ipv4_link_local(addr)},
        {"rfc1918", is_ipv4_rfc1918(addr)},
        {"v6", is_ipv6(addr)},
        {"v6host", is_ipv6_host(addr)},
        {"v6net", is_ipv6_net(addr)},
        {"v6mcast", is_ipv6_multicast(addr)},
        {"v6ll", is_ipv6_link_local(addr)},
        {"anyhost", is_any_host(addr)},
        {"anynet", is_any_net(addr)},
        {"intf", is_valid_intf_address(addr, t, 0)},
        {"intf+lo", is_valid_intf_address(addr, t, 1)},
    };
    // addr must not be used after this point; answers already holds plain ints.
    cidr_free(addr);
    std::string yes;
    for (const Answer& a : answers) {
        // A nonzero value other than 1 is reported as a failure, so every function must return
        // exactly 0 or 1, not just any true value.
        if (a.value != 0 && a.value != 1) ADD_FAILURE() << a.name << " answered " << a.value;
        // A bad value is reported above and then left out of the list, so it fails twice: once
        // here and once in the comparison with the expected string.
        if (a.value != 1) continue;
        if (!yes.empty()) yes += ' ';
        yes += a.name;
    }
    return yes;
}

// One input text and the exact list of functions expected to answer 1. An empty list means every
// function must refuse.
struct AddressCase {
    std::string text;
    std::string yes;  // every function not named here must answer 0
};

TEST(AddressTest, EveryShapeAndPredicateAnswers) {
    const std::vector<AddressCase> cases = {
        // Networks, hosts and broadcast addresses.
        {"192.168.1.0/24", "v4cidr anycidr valid v4 v4net rfc1918 anynet"},
        {"192.168.1.1/24", "v4cidr anycidr valid v4 v4host rfc1918 anyhost intf intf+lo"},
        {"192.168.1.255/24", "v4cidr anycidr valid v4 v4host v4bcast rfc1918 anyhost"},
        {"10.0.0.0/30", "v4cidr anycidr valid v4 v4net rfc1918 anynet"},
        {"10.0.0.3/30", "v4cidr anycidr valid v4 v4host v4bcast rfc1918 anyhost"},
        {"10.0.0.0/31", "v4cidr anycidr valid v4 v4host v4net rfc1918 anyhost anynet intf intf+lo"},
        {"10.0.0.1/31", "v4cidr anycidr valid v4 v4host rfc1918 anyhost intf intf+lo"},
        {"1.2.3.4/32", "v4cidr anycidr valid v4 v4host v4net anyhost anynet intf intf+lo"},
        {"1.2.3.4/0", "v4cidr anycidr valid v4 v4host anyhost intf intf+lo"},
        {"172.31.255.255/12", "v4cidr anycidr valid v4 v4host v4bcast rfc1918 anyhost"},
        {"172.32.0.1", "v4single anysingle valid v4 v4host v4net anyhost anynet"},
        {"10.0.0.1", "v4single anysingle valid v4 v4host v4net rfc1918 anyhost anynet"},
        // Special networks and the interface-address rules.
        {"255.255.255.255/32", "v4cidr anycidr valid v4 v4host v4net anyhost anynet"},
        {"224.0.0.0/3", "v4cidr anycidr valid v4 v4net anynet"},
        {"224.0.0.1", "v4single anysingle valid v4 v4host v4net v4mcast anyhost anynet"},
        {"127.0.0.1/8", "v4cidr anycidr valid v4 v4host v4loop anyhost intf+lo"},
        {"169.254.1.1/16", "v4cidr anycidr valid v4 v4host v4ll anyhost intf intf+lo"},
        {"0.1.2.3/24", "v4cidr anycidr valid v4 v4host anyhost"},
        {"0.0.0.0/0", "v4cidr anycidr valid v4 v4net anynet"},
        {"::1/128", "v6cidr anycidr valid v6 v6host v6net anyhost anynet"},
        {"::1/64", "v6cidr anycidr valid v6 v6host anyhost intf intf+lo"},
        {"fe80::1/64", "v6cidr anycidr valid v6 v6host v6ll anyhost intf intf+lo"},
        {"fe80:0:0:1::1/64", "v6cidr anycidr valid v6 v6host anyhost intf intf+lo"},
        {"ff02::1", "v6single anysingle valid v6 v6host v6net v6mcast anyhost anynet"},
        {"2001:db8::/32", "v6cidr anycidr valid v6 v6net anynet"},
        {"2001:db8::1/32", "v6cidr anycidr valid v6 v6host anyhost intf intf+lo"},
        {"2001:db8::/127", "v6cidr anycidr valid v6 v6host v6net anyhost anynet intf intf+lo"},
        // Shapes refuse what libcidr takes, and the other way round.
        {"01.2.3.4", "valid v4 v4host v4net anyhost anynet"},
        {"1.2.3.4/08", ""},
        {"::1/1234", ""},
        {"999.1.1.1", "v4single anysingle"},
        {"1.2.3.4/99", "v4cidr anycidr"},
        {"abc", "v6single anysingle"},
        {"", ""},
        // libcidr reads digits alone as an IPv4 address (here 0.0.0.1).
        {"1", "v6single anysingle valid v4 v4host v4net anyhost anynet"},
        // ... and takes a second "::" as one zero group (the pre-check refuses it).
        {"1::2::3", "v6single dcolon anysingle valid v6 v6host v6net anyhost anynet"},
        {"1::::2", "v6single dcolon anysingle"},
        // libcidr writes past the address for these; they are refused before.
        {"1::1::1::1::1::1", "v6single dcolon anysingle"},
        {"1:2:3:4:5:6:7:8:9::1", "v6single anysingle"},
        {"1:::::::::::::::::::::::", "v6single dcolon anysingle"},
        {"1:::2", "v6single anysingle"},
        // Seven colons before the last "::" stay within the address.
        {"1::2:3:4:5:6:7::", "v6single dcolon anysingle valid v6 v6host v6net anyhost anynet"},
        // At most eight IPv6 groups, seven beside a "::", an IPv4 tail counting
        // as two; libcidr would keep the last eight of any number.
        {"1:2:3:4:5:6:7:8", "v6single anysingle valid v6 v6host v6net anyhost anynet"},
        {"1:2:3:4:5:6:7::", "v6single anysingle valid v6 v6host v6net anyhost anynet"},
        {"::1:2:3:4:5:6:7", "v6single anysingle valid v6 v6host v6net anyhost anynet"},
        {"1:2:3:4:5:6:7:8:9", "v6single anysingle"},
        {"1:2:3:4:5:6:7:8:9:a", "v6single anysingle"},
        {"1:2:3:4:5:6:7:8:9:a:b:c:d:e:f", "v6single anysingle"},
        {"1:2:3:4:5:6:7:8:9:a:b:c:d:e:f:1:2:3:4:5", "v6single anysingle"},
        {"1:2:3:4:5:6:7:8:9/64", "v6cidr anycidr"},
        {"1:2:3:4:5:6:7:8::", "v6single anysingle"},
        {"::1:2:3:4:5:6:7:8", "v6single anysingle"},
        {"1:2:3:4:5:6:7:8::1", "v6single anysingle"},
        {"1:2:3:4::5:6:7:8", "v6single anysingle"},
        {"1:2:3:4:5:6:1.2.3.4", "valid v6 v6host v6net anyhost anynet"},
        {"1:2:3:4:5::1.2.3.4", "valid v6 v6host v6net anyhost anynet"},
        {"1:2:3:4:5:6:7:1.2.3.4", ""},
        {"1:2:3:4:5:6::1.2.3.4", ""},
        // A colon at either end only as part of "::": libcidr reads a lone one
        // as a zero group, and the address changes.
        {"1:2:3:4:5:6:7:8:", "v6single anysingle"},
        {":1:2:3:4:5:6:7:8", "v6single anysingle"},
        {"::1:2:3:4:5:6:7:", "v6single anysingle"},
        {"1::2:", "v6single anysingle"},
        {"1:2:3:4:5:6:7:", "v6single anysingle"},
        {"1:2:3:4:5:6:7:8:/16", "v6cidr anycidr"},
        {":1:2:3:4:5:6:7:8/64", "v6cidr anycidr"},
        {"1::2:/64", "v6cidr anycidr"},
        {"::", "v6single anysingle valid v6 v6host v6net anyhost anynet"},
        {"::/64", "v6cidr anycidr valid v6 v6net anynet"},
        {"1:2:3:4:5:6:7::/64", "v6cidr anycidr valid v6 v6host anyhost intf intf+lo"},
        {"::1:2:3:4:5:6:7/16", "v6cidr anycidr valid v6 v6host anyhost intf intf+lo"},
        // One to four hexadecimal digits a group, whatever their value.
        {"00001::", "v6single anysingle"},
        {"1:2:3:4:5:6:7:00000008", "v6single anysingle"},
        {"1::" + std::string(1000, '0') + "1", "v6single anysingle"},
        {"00001::/16", "v6cidr anycidr"},
        {"0001:abcd::FFFF", "v6single anysingle valid v6 v6host v6net anyhost anynet"},
        {"0001:abcd::FFFF/64", "v6cidr anycidr valid v6 v6host anyhost intf intf+lo"},
        // A prefix length past the family's width is refused, by its value
        // however many digits it has: libcidr would wrap it into range.
        {"1.2.3.4/33", "v4cidr anycidr"},
        {"1.2.3.4/4294967295", "v4cidr anycidr"},
        {"10.0.0.1/4294967320", "v4cidr anycidr"},
        {"1.2.3.4/4294967328", "v4cidr anycidr"},
        {"1.2.3.4/99999999999999999999999999999999", "v4cidr anycidr"},
        {"1.2.3.4/033", ""},
        {"1.2.3.4/0000000032", ""},
        {"1.2.3.4/00000000000000000000000000000033", ""},
        {"1/4294967320", ""},
        {"1.2.3.4/-4294967272", ""},
        {"1.2.3.4/-1", ""},
        {"::1/129", "v6cidr anycidr"},
        {"::1/4294967297", ""},
        {"::ffff:1.2.3.4/4294967320", ""},
        // ... but a dotted mask stays libcidr's to read.
        {"1.2.3.4/255.255.255.0", "valid v4 v4host anyhost"},
        // "$" also matches before a final newline, which libcidr refuses.
        {"192.0.2.1\n", "v4single anysingle"},
        {"2001:db8::1/64\n", "v6cidr anycidr"},
    };
    // Each case is compared as a whole string, so one extra or missing yes fails the case, and the
    // message names the text.
    for (const AddressCase& c : cases) EXPECT_EQ(yes_answers(c.text), c.yes) << "text: " << c.text;
}

// Only the flag value 1 lets a loopback address through; 2 is refused just as 0 is.
TEST(AddressTest, OnlyLoopbackFlagOneAllowsLoopback) {
    CIDR* addr = parse_address("127.0.0.1/8");
    EXPECT_EQ(is_valid_intf_address(addr, "127.0.0.1/8", 2), 0);
    EXPECT_EQ(is_valid_intf_address(addr, "127.0.0.1/8", 1), 1);
    cidr_free(addr);
}

// A match anywhere in the text counts ("xabcx"). The pattern's three capture groups need no room
// supplied by the caller.
TEST(RegexTest, MatchNeedsNoCaptureRoom) {
    EXPECT_EQ(regex_matches("(a)(b)(c)", "xabcx"), 1);
    EXPECT_EQ(regex_matches("(a)(b)(c)", "xabx"), 0);
}

// Without a recursion limit the IPv6 shapes overflow the stack on a text of
// about 20,000 characters; past the limit they answer no instead.
TEST(RegexTest, VeryLongTextAnswersNoInsteadOfCrashing) {
    // 1000 'a' characters are under the limit and still have the IPv6 shape, so the 0 answers
    // below come from the length alone, not from the characters.
    EXPECT_EQ(is_ipv6_single(std::string(1000, 'a').c_str()), 1);
    const std::string long_text(100000, 'a');
    EXPECT_EQ(is_ipv6_single(long_text.c_str()), 0);
    EXPECT_EQ(is_ipv6_cidr((long_text + "/64").c_str()), 0);
    EXPECT_EQ(is_any_single(long_text.c_str()), 0);
    // One "::" after the long text must answer 0.
    EXPECT_EQ(has_double_colon_twice((long_text + "::").c_str()), 0);
    // With "::" at both ends the answer must be 1, so a second "::" is still found across 100,000
    // characters.
    EXPECT_EQ(has_double_colon_twice(("::" + long_text + "::").c_str()), 1);
}

// EXPECT_DEATH runs the call in a child process and needs "does not compile" in what that child
// writes to standard error.
TEST(RegexDeathTest, PatternThatDoesNotCompileStopsTheProgram) {
    EXPECT_DEATH(regex_matches("(unclosed", "x"), "does not compile");
}

// split_range writes its halves into buffers supplied by the caller.
TEST(RangeTest, SplitKeepsWholeHalves) {
    const std::string big(5000, '1');
    struct Case {
        std::string range, left, right;
    };
    // "-" must give two empty halves, and halves of 5000 characters must come back whole and not
    // cut short.
    const std::vector<Case> cases = {
        {"10.0.0.1-10.0.0.5", "10.0.0.1", "10.0.0.5"},
        {"-", "", ""},
        {big + "-" + big + "2", big, big + "2"},
    };
    for (const Case& c : cases) {
        // Each buffer holds the whole range plus one byte and is filled with 'x' instead of zeros,
        // so split_range itself must end each half with a terminator.
        std::vector<char> left(c.range.size() + 1, 'x'), right(c.range.size() + 1, 'x');
        split_range(c.range.c_str(), left.data(), right.data());
        EXPECT_EQ(std::string(left.data()), c.left);
        EXPECT_EQ(std::string(right.data()), c.right);
    }
}

// One call to is_ipv4_range or is_ipv6_range, with the answer and the verbose explanation it
// should give.
struct RangeCase {
    int (*check)(const char*, int, int);
    std::string range;
    int prefix_len;
    // 1 for a valid range, 0 otherwise.
    int valid;
    std::string explanation;  // written on standard error when verbose
};

// A range refused only because of prefix_len comes with an empty explanation, so nothing is
// written on standard error even when verbose.
TEST(RangeTest, RangesAndTheirExplanations) {
    // Four groups of four digits: the shape of no IPv4 address, and the explanation must repeat it
    // whole.
    const std::string big = "1111.1111.1111.1111";
    std::vector<RangeCase> cases = {
        {is_ipv4_range, "10.0.0.1-10.0.0.5", 0, 1, ""},
        {is_ipv4_range, "10.0.0.1-10.0.0.1", 0, 1, ""},
        {is_ipv4_range, "10.0.0.255-10.0.1.1", 0, 1, ""},
        {is_ipv4_range, "10.0.0.5-10.0.0.1", 0, 0,
         "Malformed IPv4 range 10.0.0.5-10.0.0.1: its first address is greater than the last\n"},
        {is_ipv4_range, "10.0.1.1-10.0.0.255", 0, 0,
         "Malformed IPv4 range 10.0.1.1-10.0.0.255: its first address is greater than the last\n"},
        {is_ipv4_range, "10.0.0.1-10.0.0.200", 24, 1, ""},
        {is_ipv4_range, "10.0.0.1-10.0.1.1", 24, 0, ""},
        {is_ipv4_range, "10.0.0.1-10.0.1.1", 0, 1, ""},
        {is_ipv4_range, "10.0.0.1-10.0.1.1", 23, 1, ""},
        {is_ipv4_range, "10.0.0.1/24-10.0.0.5", 0, 0,
         "Malformed range 10.0.0.1/24-10.0.0.5: must be a pair of hyphen-separated IPv4 "
         "addresses\n"},
        {is_ipv4_range, "10.0.0.1 - 10.0.0.5", 0, 0,
         "Malformed range 10.0.0.1 - 10.0.0.5: must be a pair of hyphen-separated IPv4 "
         "addresses\n"},
        {is_ipv4_range, "1-2", 0, 0, "Malformed range 1-2: 1 is not a valid IPv4 address\n"},
        {is_ipv4_range, "10.0.0.01-10.0.0.5", 0, 0,
         "Malformed range 10.0.0.01-10.0.0.5: 10.0.0.01 is not a valid IPv4 address\n"},
        {is_ipv4_range, "10.0.0.1-10.0.0.05", 0, 0,
         "Malformed range 10.0.0.1-10.0.0.05: 10.0.0.05 is not a valid IPv4 address\n"},
        {is_ipv4_range, "999.0.0.1-10.0.0.5", 0, 0,
         "Malformed range 999.0.0.1-10.0.0.5: 999.0.0.1 is not a valid IPv4 address\n"},
        {is_ipv4_range, big + "-1.1.1.1", 0, 0,
         "Malformed range " + big + "-1.1.1.1: " + big + " is not a valid IPv4 address\n"},
        {is_ipv4_range, "10.0.0.1-10.0.0.5\n", 0, 0,
         "Malformed range 10.0.0.1-10.0.0.5\n: 10.0.0.5\n is not a valid IPv4 address\n"},
        {is_ipv4_range, "2001:db8::1-2001:db8::ff", 0, 0,
         "Malformed range 2001:db8::1-2001:db8::ff: must be a pair of hyphen-separated IPv4 "
         "addresses\n"},
        {is_ipv6_range, "2001:db8::1-2001:db8::ff", 0, 1, ""},
        {is_ipv6_range, "::1-::1", 0, 1, ""},
        {is_ipv6_range, "2001:db8::ff-2001:db8::1", 0, 0,
         "Malformed IPv6 range 2001:db8::ff-2001:db8::1: its first address is greater than the "
         "last\n"},
        {is_ipv6_range, "2001:db8::1-2001:db8:0:1::1", 64, 0, ""},
        {is_ipv6_range, "2001:db8::1-2001:db8::ffff", 64, 1, ""},
        {is_ipv6_range, "2001:db8::1-2001:db8::ffff", 128, 0, ""},
        {is_ipv6_range, "10.0.0.1-10.0.0.2", 0, 0,
         "Malformed range 10.0.0.1-10.0.0.2: must be a pair of hyphen-separated IPv6 "
         "addresses\n"},
        {is_ipv6_range, "abc-::1", 0, 0,
         "Malformed range abc-::1: abc is not a valid IPv6 address\n"},
        // Both halves have the IPv6 shape, but libcidr reads "1" and "2" as IPv4.
        {is_ipv6_range, "1-2", 0, 0, "Malformed range 1-2: 1 is not a valid IPv6 address\n"},
        {is_ipv6_range, "::1-2", 0, 0, "Malformed range ::1-2: 2 is not a valid IPv6 address\n"},
        {is_ipv6_range, "::1-1:2:3:4:5:6:7::", 0, 1, ""},
        // "::" at either end; four digits in a group.
        {is_ipv6_range, "::-::1:2:3:4:5:6:7", 0, 1, ""},
        {is_ipv6_range, "::1:2:3:4:5:6:7-1:2:3:4:5:6:7::", 0, 1, ""},
        {is_ipv6_range, "0001:abcd::FFFF-0001:abcd::FFFF", 128, 1, ""},
    };
    // Ends outside the standard text form, named as not valid: a second "::",
    // more than eight groups, a lone colon at either end, a group of more than
    // four digits.
    const std::vector<std::pair<std::string, std::string>> bad_ipv6_ends = {
        {"1::2::3-::4", "1::2::3"},
        {"::4-1::2::3", "1::2::3"},
        {"1:2:3:4:5:6:7:8:9-1:2:3:4:5:6:7:8:a", "1:2:3:4:5:6:7:8:9"},
        {"::1-1:2:3:4:5:6:7:8::", "1:2:3:4:5:6:7:8::"},
        {":1:2:3:4:5:6:7:8-::9", ":1:2:3:4:5:6:7:8"},
        {"::1-1:2:3:4:5:6:7:8:", "1:2:3:4:5:6:7:8:"},
        {"1::2:-1::3", "1::2:"},
        {"::1-::1:2:3:4:5:6:7:", "::1:2:3:4:5:6:7:"},
        {"00001::-2::", "00001::"},
        {"::1-1:2:3:4:5:6:7:00000008", "1:2:3:4:5:6:7:00000008"},
    };
    // Each bad end becomes a case that is refused, with a message naming that end. These are added
    // before the loop below runs.
    for (const auto& [range, end] : bad_ipv6_ends)
        cases.push_back(
            {is_ipv6_range, range, 0, 0,
             "Malformed range " + range + ": " + end + " is not a valid IPv6 address\n"});
    // Each case runs twice with the same expected answer. Verbose 0 must write nothing on standard
    // error, and verbose 1 must write exactly the explanation.
    for (const RangeCase& c : cases) {
        // Each capture is closed by GetCapturedStderr before the next one begins, so every
        // comparison sees the output of one call only.
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.check(c.range.c_str(), c.prefix_len, 0), c.valid) << c.range;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.range;
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.check(c.range.c_str(), c.prefix_len, 1), c.valid) << c.range;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.explanation) << c.range;
    }
}

}  // namespace
