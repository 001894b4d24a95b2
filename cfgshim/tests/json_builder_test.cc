#include "json_builder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <functional>
#include <string>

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
