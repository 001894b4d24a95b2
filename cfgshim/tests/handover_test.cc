// The commit-session hand-over and its 10 ms limit on the init exchange.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "shim_harness.h"

namespace cfgshim_test {
namespace {

using Messages = std::vector<std::string>;

class HandoverTest : public ShimTest {
protected:
    static void SetUpTestSuite() { scheduleInRealTime(); }
};

TEST_F(HandoverTest, AnsweredInTimeSendsTheSessionThenTheNodeRequest) {
    // With no variables set, init_session sends empty session and directory messages and "nobody"
    // as the user.
    const HandoverCase cases[] = {
        {"everything set",
         kSessionEnvironment,
         "interfaces {\n}\n",
         0,
         "system {\n}\n",
         0,
         {"interfaces {\n}\n", "system {\n}\n", "config_42", "alice", "/opt/tmp-config",
          "/opt/changes"}},
        // A failing active command sends nothing of its output, a failing
        // working command all of it up to a NUL byte.
        {"nothing set, commands failing",
         {},
         "ignored",
         1,
         std::string("partial\0rest", 12),
         1,
         {"", "partial", "", "nobody", "", ""}},
    };
    for (const HandoverCase& c : cases) {
        Messages received;
        // The init exchange must finish within 10 ms, which a loaded machine
        // can miss: allow up to three tries.
        for (int attempt = 1; attempt <= 3; ++attempt) {
            // Each try starts again from both markers present and empty records, since a missed
            // try leaves its own traces.
            resetState();
            writeFile(kInitialMarker, "");
            writeFile(kLastMarker, "");
            setTreeq("active", c.activeOut, c.activeStatus);
            setTreeq("working", c.workingOut, c.workingStatus);
            StandInDaemon daemon({}, Answer{0, "\x08"});
            ShimRun run = runShim({kScript, "a"}, c.env);
            ASSERT_TRUE(run.finished) << c.name;
            EXPECT_EQ(run.status, 0) << c.name;
            received = daemon.messages();
            // More than one message means the init request was answered and the hand-over went on;
            // a lone init request means the limit was missed.
            if (received.size() > 1) break;
        }
        Messages expected{kInitRequest};
        expected.insert(expected.end(), c.handover.begin(), c.handover.end());
        // The data is the arguments joined without a separator, and last is true because the last
        // marker was written.
        expected.push_back(R"({"type": "node", "last": true, "data": ")" + kScript + R"(a"})");
        EXPECT_EQ(received, expected) << c.name;
        EXPECT_EQ(treeqCalls(), Messages({kActiveCall, kWorkingCall})) << c.name;
        EXPECT_FALSE(exists(kInitialMarker)) << c.name;
        EXPECT_FALSE(exists(kLastMarker)) << c.name;
        // The script inherits every variable unchanged.
        ScriptRecord record = scriptRecord();
        ASSERT_TRUE(record.ran) << c.name;
        for (const auto& [name, value] : c.env) EXPECT_EQ(record.env[name], value) << c.name;
    }
}

TEST_F(HandoverTest, LateAnswerRunsTheScriptAndKeepsTheMarkers) {
    writeFile(kInitialMarker, "");
    writeFile(kLastMarker, "");
    setScriptOutcome("5");
    StandInDaemon daemon({Answer{200, std::string(1, '\0')}}, Answer{0, "\x08"});
    ShimRun run = runShim({kScript, "a"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.status, 5);
    EXPECT_TRUE(scriptRecord().ran);
    EXPECT_TRUE(exists(kInitialMarker));
    EXPECT_TRUE(exists(kLastMarker));
    EXPECT_TRUE(treeqCalls().empty());
    ASSERT_TRUE(daemon.waitForMessages(1, 1000));
    // After the failed hand-over the shim runs the script and sends no node request.
    EXPECT_EQ(daemon.messages(), Messages{kInitRequest});
}

TEST_F(HandoverTest, NoDaemonRunsTheScriptPromptly) {
    writeFile(kInitialMarker, "");
    setScriptOutcome("4");
    // The run is given 5 s at most; finishing under 2 s shows the shim does not wait on the absent
    // daemon.
    ShimRun run = runShim({kScript}, {}, 5);
    ASSERT_TRUE(run.finished) << "still running after 5 s";
    EXPECT_LT(run.seconds, 2.0);
    EXPECT_EQ(run.status, 4);
    EXPECT_TRUE(scriptRecord().ran);
    // The kept marker makes the next run try the hand-over again.
    EXPECT_TRUE(exists(kInitialMarker));
}

}  // namespace
}  // namespace cfgshim_test
