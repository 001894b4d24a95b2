// Helpers for tests that run inside private network and mount namespaces
// (ctest starts them under unshare). Nothing here touches the host.
#pragma once

#include <string>

namespace brenlo::testing {

struct CommandResult {
    int status = -1;     // exit status, or 128 + signal
    std::string output;  // standard output (standard error is passed through)
};

// Runs a command line through /bin/sh and collects its standard output.
CommandResult run(const std::string& command);

// Runs a command line and throws std::runtime_error unless it exits 0.
std::string runOrThrow(const std::string& command);

// Brings an interface of the current network namespace up.
void linkUp(const std::string& ifname);

// True when the process runs as root in a network namespace other than its
// parent's (so a test may change interfaces, routes and sysctls freely).
bool inPrivateNetns();

// Creates a named network namespace ("ip netns add") and deletes it again.
// The names live on a tmpfs of the process's mount namespace over /run/netns,
// so that a test killed before its clean-up leaves no name on the host. That
// mount namespace must be private: one that neither the parent process nor
// the first process shares; the constructor throws when it is not, or when
// that cannot be told.
class NamedNetns {
public:
    explicit NamedNetns(std::string name);
    ~NamedNetns();
    NamedNetns(const NamedNetns&) = delete;
    NamedNetns& operator=(const NamedNetns&) = delete;

    const std::string& name() const { return name_; }
    // Runs a command inside the namespace ("ip netns exec").
    CommandResult exec(const std::string& command) const;
    // Path usable with setns(2).
    std::string path() const { return "/run/netns/" + name_; }

private:
    std::string name_;
};

// An address on the loopback interface for the object's lifetime, so that a
// test leaves the namespace as it found it however it ends, and a repeated run
// can add it again.
class LoopbackAddress {
public:
    explicit LoopbackAddress(std::string prefix);  // e.g. "203.0.113.1/32"
    ~LoopbackAddress();
    LoopbackAddress(const LoopbackAddress&) = delete;
    LoopbackAddress& operator=(const LoopbackAddress&) = delete;

private:
    std::string prefix_;
};

// Moves the calling thread into a network namespace for its lifetime and back.
class ThreadInNetns {
public:
    explicit ThreadInNetns(const std::string& nsPath);
    ~ThreadInNetns();
    ThreadInNetns(const ThreadInNetns&) = delete;
    ThreadInNetns& operator=(const ThreadInNetns&) = delete;

private:
    int home_ = -1;
};

}  // namespace brenlo::testing
