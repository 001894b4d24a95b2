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

// Mounts the private file systems once per process, installs the stand-ins
// and starts from a clean state.
class ShimTest : public ::testing::Test {
protected:
    void SetUp() override;
};

}  // namespace cfgshim_test
