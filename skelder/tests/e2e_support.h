// Runs the skelder binary for end-to-end tests: output captured in files,
// SIGINT on demand, bounded waits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace skelder_e2e {

using namespace std::chrono_literals;

// Path of the binary under test (set by the build).
std::string skelderPath();

class SkelderProcess {
public:
    // With `oneOutput`, standard error goes to standard output's file, so
    // that out() shows the order of both.
    // It ends with the thread that made it, as do the hook shells that it
    // started: they run in a process group of their own, under a supervisor
    // that the kernel tells when that thread ends.
    explicit SkelderProcess(std::vector<std::string> args, bool oneOutput = false);
    ~SkelderProcess();  // kills the process and its hook shells if it still runs
    SkelderProcess(const SkelderProcess&) = delete;
    SkelderProcess& operator=(const SkelderProcess&) = delete;

    pid_t pid() const { return pid_; }
    void interrupt() const;
    // Exit status (or 128 + signal) once the process ended within timeout.
    std::optional<int> waitExit(std::chrono::milliseconds timeout);
    bool running();

    std::string out() const;
    std::string err() const;
    // Waits until standard output holds text; false on timeout.
    bool waitForOut(const std::string& text, std::chrono::milliseconds timeout) const;

private:
    pid_t pid_ = -1;
    pid_t supervisor_ = -1;  // its parent, and the leader of its process group
    std::optional<int> status_;
    std::string dir_;
};

// Runs skelder to its end (it must end by itself within timeout).
struct Finished {
    int status;
    std::string out, err;
};
Finished runToEnd(std::vector<std::string> args, std::chrono::milliseconds timeout = 10s);

// Polls cond every 20 ms until it holds or timeout passes.
template <typename Cond>
bool eventually(Cond cond, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        struct timespec t {
            0, 20 * 1000 * 1000
        };
        nanosleep(&t, nullptr);
    }
    return true;
}

std::string readFile(const std::string& path);

}  // namespace skelder_e2e
