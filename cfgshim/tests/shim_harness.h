// Runs the real cfgshim binary against a stand-in daemon, treeq and script.
// Each test program runs in its own mount namespace (ctest starts it under
// unshare) and mounts tmpfs on /run and /var/tmp there, so the daemon socket
// and the marker files live at their real paths without touching the host.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace cfgshim_test {

inline const std::string kWorkDir = "/run/cfgshim-test";
inline const std::string kScript = kWorkDir + "/script";
inline const std::string kInitialMarker = "/var/tmp/initial_in_commit";
inline const std::string kLastMarker = "/var/tmp/last_in_queue";

// The hand-over's init request and the argument lines of its two treeq calls.
inline const std::string kInitRequest = R"({"type": "init"})";
inline const std::string kActiveCall =
    "--show-active-only --show-show-defaults --show-ignore-edit showConfig";
inline const std::string kWorkingCall =
    "--show-working-only --show-show-defaults --show-ignore-edit showConfig";

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
bool exists(const std::string& path);

// How the stand-in daemon answers one message: after a delay, with the given
// bytes, or not at all.
struct Answer {
    int delayMs = 0;
    std::optional<std::string> reply = std::string(1, '\0');
};

// A ZeroMQ reply socket at the daemon's fixed endpoint that records every
// message it receives. Message i gets plan[i], later ones `otherwise`.
class StandInDaemon {
public:
    explicit StandInDaemon(std::vector<Answer> plan, Answer otherwise = {});
    ~StandInDaemon();
    StandInDaemon(const StandInDaemon&) = delete;
    StandInDaemon& operator=(const StandInDaemon&) = delete;

    std::vector<std::string> messages() const;
    // Waits until at least `count` messages arrived; false after `ms`.
    bool waitForMessages(size_t count, int ms) const;

private:
    void serve();

    std::vector<Answer> plan_;
    Answer otherwise_;
    void* context_ = nullptr;
    void* socket_ = nullptr;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
    std::thread thread_;
};

struct ShimRun {
    bool finished = false;  // false: killed after the time limit
    int status = -1;        // exit status, or 128 + signal
    double seconds = 0;
};

// Runs cfgshim with `args` (argv[1..]) and, besides a clean environment with
// the stand-in treeq first on PATH, the variables in `env`.
ShimRun runShim(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env = {}, double limitSeconds = 10);

// What the stand-in script saw, if it ran.
struct ScriptRecord {
    bool ran = false;
    std::vector<std::string> args;  // without the script path
    std::map<std::string, std::string> env;
};
ScriptRecord scriptRecord();

// The stand-in script exits with this status, or kills itself with "TERM".
void setScriptOutcome(const std::string& outcome);

// What the stand-in treeq prints and its exit status, for "active" or "working".
void setTreeq(const std::string& which, const std::string& output, int status);
// The argument lines treeq was called with, in order.
std::vector<std::string> treeqCalls();

// Removes the markers and everything the stand-ins recorded or were told.
void resetState();

// One hand-over: the environment, what the two treeq calls print and end
// with, and the messages 2 to 7 that the daemon must receive.
struct HandoverCase {
    const char* name;
    std::map<std::string, std::string> env;
    std::string activeOut;
    int activeStatus;
    std::string workingOut;
    int workingStatus;
    std::vector<std::string> handover;
};

// Every variable that the hand-over reads, set.
inline const std::map<std::string, std::string> kSessionEnvironment = {
    {"OSTREL_CONFIG_TMP", "/opt/x/new_config_42"},
    {"SUDO_USER", "alice"},
    {"OSTREL_TEMP_CONFIG_DIR", "/opt/tmp-config"},
    {"OSTREL_CHANGES_ONLY_DIR", "/opt/changes"}};
// Messages 4 to 7 for that environment.
inline const std::vector<std::string> kSessionMessages = {"config_42", "alice", "/opt/tmp-config",
                                                          "/opt/changes"};

// The hand-over's 10 ms limit includes several thread wake-ups in two
// processes. Real-time scheduling of this process, which the stand-in
// daemon's threads and every process started from here inherit, keeps the
// load of the rest of the machine out of the measurement. Without the
// privilege the tests still run, only more sensitive to load, and their output
// says so, for whoever reads a failure of the limit.
void scheduleInRealTime();

// Mounts the private file systems once per process, installs the stand-ins
// and starts from a clean state.
class ShimTest : public ::testing::Test {
protected:
    void SetUp() override;
};

}  // namespace cfgshim_test
