// The node request, the verdict on the daemon's reply and the local script run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "json_check.h"
#include "netns.h"
#include "shim_harness.h"

namespace cfgshim_test {
namespace {

using Args = std::vector<std::string>;

// Builds the expected request text. data is inserted raw, so it serves only cases whose data needs
// no JSON escaping.
std::string nodeRequest(bool last, const std::string& data) {
    return std::string(R"({"type": "node", "last": )") + (last ? "true" : "false") +
           R"(, "data": ")" + data + R"("})";
}

class RequestTest : public ShimTest {};

TEST_F(RequestTest, ReplyBitsDecideTheVerdict) {
    struct Case {
        std::string reply;
        bool runsScript;
        int status;
    };
    // Each case gives the daemon's single reply. The script is set to exit 7, so a status of 7
    // shows the script ran; 255 or 0 come from the shim alone.
    const Case cases[] = {
        {"\x08", true, 7},
        {"\x0c", true, 7},
        {"\x04", true, 7},
        {"\x06", true, 7},
        {"\x02", false, 255},
        {std::string(1, '\0'), false, 0},
        {"\x01", false, 0},
        {"\x80", false, 0},
        {"\x02\x08", false, 255},  // only the first byte counts
        {"", true, 7},             // no reply byte: a daemon error
    };
    for (const Case& c : cases) {
        resetState();
        setScriptOutcome("7");
        StandInDaemon daemon({Answer{0, c.reply}});
        ShimRun run = runShim({kScript});
        // The first byte is printed as a number, -1 for an empty reply, since it is not text.
        std::string label = "reply of " + std::to_string(c.reply.size()) + " bytes, first " +
                            std::to_string(c.reply.empty() ? -1 : (unsigned char)c.reply[0]);
        ASSERT_TRUE(run.finished) << label;
        EXPECT_EQ(run.status, c.status) << label;
        EXPECT_EQ(scriptRecord().ran, c.runsScript) << label;
        EXPECT_EQ(daemon.messages().size(), 1u) << label;
    }
}

TEST_F(RequestTest, RequestCarriesJoinedArgumentsAndLastFlag) {
    const std::string longArg(200, 'x');
    // 40 arguments of 127 bytes make 5080 bytes behind the script path, more than the 4095 the
    // request keeps.
    Args many(40, std::string(127, 'y'));
    many.insert(many.begin(), kScript);
    std::string manyJoined = kScript;
    for (int i = 0; i < 40; ++i) manyJoined += std::string(127, 'y');
    struct Case {
        const char* name;
        Args args;
        bool lastMarker;
        std::string data;
        int status;  // the daemon asks for a local run; the script exits 0
        Args scriptArgs;
    };
    // Each argument is cut to 127 bytes in the request only; the script still receives it whole,
    // as the longArg case checks.
    const Case cases[] = {
        {"plain", {kScript, "a", "b"}, false, kScript + "ab", 0, {"a", "b"}},
        {"last in queue", {kScript, "a"}, true, kScript + "a", 0, {"a"}},
        {"long argument cut",
         {kScript, longArg},
         false,
         kScript + longArg.substr(0, 127),
         0,
         {longArg}},
        // A joined text beyond the buffer is cut at its capacity.
        {"many long arguments", many, false, manyJoined.substr(0, 4095), 0,
         Args(many.begin() + 1, many.end())},
        {"no arguments", {}, false, "", 255, {}},
    };
    for (const Case& c : cases) {
        resetState();
        // The marker file makes the request carry last true, and the run must remove it again.
        if (c.lastMarker) writeFile(kLastMarker, "");
        StandInDaemon daemon({Answer{0, "\x08"}});
        ShimRun run = runShim(c.args);
        ASSERT_TRUE(run.finished) << c.name;
        EXPECT_EQ(run.status, c.status) << c.name;
        EXPECT_EQ(daemon.messages(), Args{nodeRequest(c.lastMarker, c.data)}) << c.name;
        EXPECT_FALSE(exists(kLastMarker)) << c.name;
        // With no arguments the shim ends with 255 and starts no script, so its record is not
        // checked.
        if (!c.args.empty()) {
            EXPECT_EQ(scriptRecord().args, c.scriptArgs) << c.name;
        }
    }
}

TEST_F(RequestTest, OnlyALeadingTagNodeWordEntersTheEnvironment) {
    struct Case {
        const char* name;
        Args args;
        int status;
        Args scriptArgs;
        const char* tagNode;  // nullptr: not in the script's environment
    };
    const Case cases[] = {
        {"leading word", {"BRENLO_TAGNODE_VALUE=eth0", kScript, "x"}, 0, {"x"}, "eth0"},
        {"name inside a value",
         {kScript, "fooBRENLO_TAGNODE_VALUE=bar"},
         0,
         {"fooBRENLO_TAGNODE_VALUE=bar"},
         nullptr},
        {"name spelled across arguments",
         {kScript, "BRENLO_TAGNODE_", "VALUE=x"},
         0,
         {"BRENLO_TAGNODE_", "VALUE=x"},
         nullptr},
    };
    for (const Case& c : cases) {
        resetState();
        StandInDaemon daemon({Answer{0, "\x08"}});
        ShimRun run = runShim(c.args);
        ASSERT_TRUE(run.finished) << c.name;
        EXPECT_EQ(run.status, c.status) << c.name;
        ScriptRecord record = scriptRecord();
        ASSERT_TRUE(record.ran) << c.name;
        EXPECT_EQ(record.args, c.scriptArgs) << c.name;
        // A case that names no tag node checks that the variable is absent, not merely empty.
        if (c.tagNode != nullptr)
            EXPECT_EQ(record.env["BRENLO_TAGNODE_VALUE"], c.tagNode) << c.name;
        else
            EXPECT_EQ(record.env.count("BRENLO_TAGNODE_VALUE"), 0u) << c.name;
    }
}

TEST_F(RequestTest, TagNodeWordWithoutAScriptRunsNothing) {
    // A program named like the word in the working directory must not run.
    const std::string word = "BRENLO_TAGNODE_VALUE=eth0";
    // A copy of the script is named exactly as the word, in the directory that becomes current, so
    // running the word as a relative program would start a script that leaves a record.
    std::filesystem::copy_file(kScript, kWorkDir + "/" + word);
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(kWorkDir);
    StandInDaemon daemon({Answer{0, "\x08"}});
    ShimRun run = runShim({word});
    // The working directory is restored before any assertion, so a failing one cannot leave later
    // tests in kWorkDir.
    std::filesystem::current_path(previous);
    std::filesystem::remove(kWorkDir + "/" + word);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.status, 255);
    EXPECT_FALSE(scriptRecord().ran);
    EXPECT_EQ(daemon.messages(), Args{nodeRequest(false, word)});
}

// Arguments that are not ASCII still give a request that a strict parser
// takes: the 127-byte cut and the cut at the buffer's end fall between
// characters, and ill-formed bytes arrive as U+FFFD, which counts with its
// three bytes. The script gets its arguments as they came.
TEST_F(RequestTest, NonAsciiArgumentsGiveAWellFormedRequest) {
    const std::string R = "\xef\xbf\xbd";
    // These characters are 2, 3 and 4 bytes long. a(128 - n) followed by a character of n bytes
    // crosses the 127-byte cut, and a(127 - n) followed by it ends exactly at the cut. The same
    // holds for R with its 3 bytes.
    const std::string e = "\xc3\xa9", euro = "\xe2\x82\xac", smile = "\xf0\x9f\x98\x80";
    auto a = [](size_t n) { return std::string(n, 'a'); };
    // Arguments that fill the joined text, script path included, to `bytes`.
    auto fillTo = [](size_t bytes) {
        Args fill;
        // left drops by the size just pushed, so no argument exceeds 127 bytes and none is cut.
        // bytes must exceed kScript's size.
        for (size_t left = bytes - kScript.size(); left > 0; left -= fill.back().size())
            fill.push_back(std::string(std::min<size_t>(left, 127), 'y'));
        return fill;
    };
    auto joined = [](const Args& args) {
        std::string text;
        for (const std::string& arg : args) text += arg;
        return text;
    };
    auto plus = [](Args args, const Args& more) {
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    // 7 bytes before the end of the joined text, and the last byte alone.
    const Args nearlyFull = fillTo(4095 - 7), oneLeft = fillTo(4094);

    struct Case {
        const char* name;
        Args args;  // behind the script path
        // The joined text behind the script path. In the last case, fillTo(3967) plus the cut
        // a(127) makes 4094 bytes, leaving room for one z.
        std::string data;
    };
    // The ill-formed case traced through utf8Prefix: FF and each of C0 and AF give one R. ED A0 80
    // gives three, as A0 already names a surrogate. F4 90 80 80 gives four, as F4 90 is above
    // U+10FFFF. E2 82 ends early and gives one. That makes ten after the b.
    const Case cases[] = {
        {"well-formed", {"caf" + e, euro + smile}, "caf" + e + euro + smile},
        {"two bytes across the cut", {a(126) + e}, a(126)},
        {"three bytes across the cut", {a(125) + euro + "b"}, a(125)},
        {"four bytes across the cut", {a(124) + smile}, a(124)},
        {"four bytes up to the cut", {a(123) + smile + "b"}, a(123) + smile},
        {"ill-formed bytes",
         {std::string("a\xff") + "b", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"},
         "a" + R + "b" + R + R + R + R + R + R + R + R + R + R},
        {"replacement across the cut", {a(125) + "\xff"}, a(125)},
        {"replacement up to the cut", {a(124) + "\xff" + "b"}, a(124) + R},
        {"cut at the end of the buffer", plus(nearlyFull, {"abcdef" + e}),
         joined(nearlyFull) + "abcdef"},
        // The joined text ends at the first character that does not fit it:
        // nothing after it is joined, though it would fit.
        {"two bytes past the end", plus(oneLeft, {e, "zz"}), joined(oneLeft)},
        {"replacement past the end", plus(oneLeft, {"\xff", "zz"}), joined(oneLeft)},
        {"three bytes past the end", plus(oneLeft, {euro, "q"}), joined(oneLeft)},
        // A character its own argument's cut leaves out is not in the text at all.
        {"argument cut before the end", plus(fillTo(4094 - 127), {a(127) + e, "zz"}),
         joined(fillTo(4094 - 127)) + a(127) + "z"},
    };
    for (const Case& c : cases) {
        resetState();
        StandInDaemon daemon({Answer{0, "\x08"}});
        Args args{kScript};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ShimRun run = runShim(args);
        ASSERT_TRUE(run.finished) << c.name;
        EXPECT_EQ(run.status, 0) << c.name;
        ASSERT_EQ(daemon.messages().size(), 1u) << c.name;
        std::vector<std::string> strings;
        // The strict parser rejects ill-formed UTF-8 and bad escapes and collects keys and
        // strings. last is a boolean, so it is not among them.
        EXPECT_TRUE(parse_json(daemon.messages()[0], &strings)) << c.name;
        EXPECT_EQ(strings, Args({"type", "node", "last", "data", kScript + c.data})) << c.name;
        EXPECT_EQ(scriptRecord().args, c.args) << c.name;
    }
}

TEST_F(RequestTest, LocalRunEndsWithTheScriptsOutcome) {
    struct Case {
        std::string outcome;
        std::string script;
        int status;
    };
    const Case cases[] = {
        {"3", kScript, 3},
        {"TERM", kScript, 128 + 15},  // killed by a signal is a failure
        {"0", kWorkDir + "/missing", 255},
    };
    for (const Case& c : cases) {
        resetState();
        setScriptOutcome(c.outcome);
        StandInDaemon daemon({Answer{0, "\x08"}});
        ShimRun run = runShim({c.script});
        ASSERT_TRUE(run.finished) << c.outcome;
        EXPECT_EQ(run.status, c.status) << c.outcome << " " << c.script;
    }
}

TEST_F(RequestTest, HostileArgumentsStayInsideTheDataString) {
    const Args hostile = {"x\", \"last\": true, \"y\": \"", "back\\slash\\",
                          "new\nline\ttab\x01\x1f", "caf\xc3\xa9"};
    Args args{kScript};
    args.insert(args.end(), hostile.begin(), hostile.end());
    std::string joined = kScript;
    for (const std::string& a : hostile) joined += a;

    // A NUL reply, as in the first test, ends the run with 0 and no script, so only the request
    // matters here.
    StandInDaemon daemon({Answer{0, std::string(1, '\0')}});
    ShimRun run = runShim(args);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(daemon.messages().size(), 1u);
    writeFile(kWorkDir + "/request.json", daemon.messages()[0]);

    // Python's json module parses the request. The keys joined by commas show the quotes in the
    // first argument added no key, last must still be false, and data must equal the raw joined
    // arguments.
    brenlo::testing::CommandResult parsed = brenlo::testing::run(
        "/usr/bin/python3 -c 'import json, sys\n"
        "d = json.loads(open(sys.argv[1], \"rb\").read())\n"
        "sys.stdout.buffer.write((\",\".join(d) + \"|\" + json.dumps(d[\"last\"]) + \"|\" + "
        "d[\"data\"]).encode())' " +
        kWorkDir + "/request.json");
    ASSERT_EQ(parsed.status, 0) << daemon.messages()[0];
    EXPECT_EQ(parsed.output, "type,last,data|false|" + joined);
}

}  // namespace
}  // namespace cfgshim_test
