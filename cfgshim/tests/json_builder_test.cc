#include "json_builder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

#include "json_check.h"

namespace {

// Takes ownership of a build_json result; "<null>" stands for a failed build.
std::string take(char* text) {
    if (text == nullptr) return "<null>";
    std::string copy(text);
    free(text);
    return copy;
}

struct Case {
    const char* name;
    std::function<char*()> build;
    const char* expected;
};

TEST(BuildJson, ProducesExpectedText) {
    const Case cases[] = {
        {"empty object", [] { return build_json(JSON_OBJECT, 0); }, "{}"},
        {"empty array", [] { return build_json(JSON_ARRAY, 0); }, "[]"},
        {"bad mode", [] { return build_json(2, 0); }, "<null>"},
        {"negative count", [] { return build_json(JSON_ARRAY, -1); }, "<null>"},
        {"node request",
         [] {
             return build_json(JSON_OBJECT, 3, 's', "type", "node", 'b', "last", 0, 's', "data",
                               "/opt/scriptab");
         },
         R"({"type": "node", "last": false, "data": "/opt/scriptab"})"},
        {"null string and raw",
         [] { return build_json(JSON_ARRAY, 3, 's', nullptr, 'r', "[1, 2]", 'r', nullptr); },
         "[null, [1, 2], null]"},
        {"numbers and literals",
         [] {
             return build_json(JSON_ARRAY, 8, 'b', 2, 'i', -1, 'I', -9000000000LL, 'd', 0.5, 'D',
                               2.25L, 'e', 1234.5, 'E', 1e-3L, 'n');
         },
         "[true, -1, -9000000000, 0.500000, 2.250000, 1.234500e+03, 1.000000e-03, null]"},
        {"left-out items between and at the end",
         [] {
             return build_json(JSON_ARRAY, 7, 'i', 1, -'s', "x", -'n', 'i', 2, -'b', 1, -'I', 5LL,
                               -'d', 1.0);
         },
         "[1, 2]"},
        {"left-out long double and raw",
         [] { return build_json(JSON_OBJECT, 3, -'D', "a", 1.0L, -'r', "b", "{}", 'n', "c"); },
         R"({"c": null})"},
        {"unknown code", [] { return build_json(JSON_ARRAY, 2, 'i', 1, 'x'); }, "<null>"},
        {"negated exponent code", [] { return build_json(JSON_ARRAY, 1, -'e'); }, "<null>"},
        {"null key", [] { return build_json(JSON_OBJECT, 1, 's', nullptr, "v"); }, "<null>"},
        // String values and keys are escaped, so no value can end its string
        // early and add members of its own.
        {"quote and injected member",
         [] { return build_json(JSON_OBJECT, 1, 's', "data", "x\", \"last\": true, \"y\": \""); },
         R"({"data": "x\", \"last\": true, \"y\": \""})"},
        {"backslash and control characters",
         [] { return build_json(JSON_ARRAY, 1, 's', "a\\b\n\t\r\b\f\x01\x1f\x7f"); },
         "[\"a\\\\b\\n\\t\\r\\b\\f\\u0001\\u001f\x7f\"]"},
        {"escaped key", [] { return build_json(JSON_OBJECT, 1, 'b', "k\"", 1); },
         R"({"k\"": true})"},
        {"non-ASCII text unchanged", [] { return build_json(JSON_ARRAY, 1, 's', "eth0 \xc3\xa9"); },
         "[\"eth0 \xc3\xa9\"]"},
    };
    for (const Case& c : cases) EXPECT_EQ(take(c.build()), c.expected) << c.name;
}

// Text that is not well-formed UTF-8 reaches the JSON text as U+FFFD, one for
// each longest ill-formed part, so that every built text is valid JSON.
TEST(BuildJson, ReplacesIllFormedUtf8) {
#define R "\xef\xbf\xbd"
    struct Utf8Case {
        const char* name;
        const char* value;
        const char* expected;
    };
    const Utf8Case cases[] = {
        {"edges of the well-formed ranges",
         "\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbf \xf0\x90\x80\x80 "
         "\xf4\x8f\xbf\xbf",
         "\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbf \xf0\x90\x80\x80 "
         "\xf4\x8f\xbf\xbf"},
        {"bytes that never start a character",
         "a\x80"
         "b\xbf\xc0\xc1\xf5\xf8\xfe\xff",
         "a" R "b" R R R R R R R},
        {"overlong forms", "\xc0\xaf \xe0\x80\xaf \xf0\x80\x80\xaf \xc1\xbf",
         R R " " R R R " " R R R R " " R R},
        {"surrogates", "\xed\xa0\x80 \xed\xbf\xbf", R R R " " R R R},
        {"above U+10FFFF", "\xf4\x90\x80\x80 \xf7\xbf\xbf\xbf", R R R R " " R R R R},
        {"truncated characters", "\xe2\x82x\xf0\x9f\x98 \xdf", R "x" R " " R},
        {"mixed", "\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64",
         "a" R R R "b" R "c" R R "d"},
        {"next to escapes", "\"\xff\n\xc3", "\\\"" R "\\n" R},
    };
    for (const Utf8Case& c : cases) {
        const std::string text = take(build_json(JSON_ARRAY, 1, 's', c.value));
        EXPECT_EQ(text, std::string("[\"") + c.expected + "\"]") << c.name;
        // The fuzz target's reference agrees on every case.
        std::vector<std::string> strings;
        EXPECT_TRUE(parse_json(text, &strings)) << c.name;
        EXPECT_EQ(strings, std::vector<std::string>{replace_ill_formed_utf8(c.value)}) << c.name;
    }
    EXPECT_EQ(take(build_json(JSON_OBJECT, 1, 'b', "k\xff\xc3", 1)), "{\"k" R R "\": true}");
#undef R
}

// The checking reader must refuse what a strict parser refuses, or the tests
// that rely on it prove nothing.
TEST(JsonCheck, RefusesIllFormedText) {
    for (const char* text :
         {"[\"\xff\"]", "[\"\xc3\"]", "[\"\xed\xa0\x80\"]", "[\"\xc0\xaf\"]", "[\"\\ud800\"]",
          "[\"\\udc00\\ud800\"]", "[\"\\ud800x\"]", "[\xc3\xa9]"}) {
        std::vector<std::string> strings;
        EXPECT_FALSE(parse_json(text, &strings)) << text;
    }
    std::vector<std::string> strings;
    EXPECT_TRUE(parse_json("[\"\\ud83d\\ude00 \xf0\x9f\x98\x80\"]", &strings));
    EXPECT_EQ(strings, std::vector<std::string>{"\xf0\x9f\x98\x80 \xf0\x9f\x98\x80"});
}

TEST(BuildJson, ReleasesOwnedStrings) {
    // Under the leak checker, any 'f', 'j', -'f' or -'j' string not released
    // by the builder shows up as a leak.
    EXPECT_EQ(take(build_json(JSON_OBJECT, 4, 'f', "a", strdup("x\"y"), 'j', "b", strdup("[]"),
                              -'f', "c", strdup("gone"), -'j', "d", strdup("gone"))),
              R"({"a": "x\"y", "b": []})");
}

TEST(AllocPrintf, AllocatesExactTextOrLeavesOutUnchanged) {
    char* out = nullptr;
    ASSERT_EQ(alloc_printf(&out, "%s-%d", "abc", 42), 6);
    EXPECT_STREQ(out, "abc-42");
    free(out);

    // A wide character the C locale cannot convert makes formatting fail.
    char sentinel = 0;
    out = &sentinel;
    EXPECT_LT(alloc_printf(&out, "x%lc", static_cast<wint_t>(0x20ac)), 0);
    EXPECT_EQ(out, &sentinel);
}

}  // namespace
