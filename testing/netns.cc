#include "netns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace brenlo::testing {

namespace {

// The inode of a process's mount namespace; throws when it cannot be read
// (as /proc/1/ns/mnt here, without the capabilities that reading another
// process's namespaces takes).
ino_t mountNamespaceOf(const std::string& process) {
    struct stat ns {};
    const std::string path = "/proc/" + process + "/ns/mnt";
    if (::stat(path.c_str(), &ns) != 0)
        throw std::system_error(
            errno, std::generic_category(),
            "cannot tell whether this process has a private mount namespace: " + path);
    return ns.st_ino;
}

// "ip netns add" makes its file in the /run/netns that a private mount
// namespace still shares with the host, where only the clean-up removes it: a
// killed test left its name behind, and a later test process with the same
// number could not make it again. A tmpfs mounted here goes with the mount
// namespace. Mounted in the host's, it would hide every name there from `ip
// netns list` until unmounted: the mount namespace must be one that the
// parent does not share (ctest starts tests under unshare, which execs them)
// and not the first process's, as far as either can be read; when they
// cannot be read, nothing is made.
void giveMountNamespaceItsOwnNetnsDir() {
    static std::mutex mutex;
    static ino_t done = 0;
    std::lock_guard lock(mutex);
    const ino_t self = mountNamespaceOf("self");
    if (self == done) return;
    const ino_t parent = mountNamespaceOf(std::to_string(::getppid()));
    ino_t first = 0;
    try {
        first = mountNamespaceOf("1");
    } catch (const std::system_error&) {
        // The parent's tells enough.
    }
    if (self == parent || self == first)
        throw std::runtime_error(
            "named network namespaces need a private mount namespace, and this process shares its "
            "parent's or the first process's (run it under unshare --mount --propagation "
            "private)");
    // No mount of this namespace may reach the host's.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        throw std::system_error(errno, std::generic_category(), "make mounts private");
    ::mkdir("/run/netns", 0755);
    if (::mount("brenlo-netns", "/run/netns", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                "mode=0755") != 0)
        throw std::system_error(errno, std::generic_category(), "mount tmpfs on /run/netns");
    done = self;
}

}  // namespace

CommandResult run(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "re");
    if (pipe == nullptr) throw std::system_error(errno, std::generic_category(), "popen");
    char buffer[4096];
    size_t n;
    while ((n = ::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    int status = ::pclose(pipe);
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.status = 128 + WTERMSIG(status);
    return result;
}

std::string runOrThrow(const std::string& command) {
    CommandResult result = run(command);
    if (result.status != 0)
        throw std::runtime_error("command failed (" + std::to_string(result.status) +
                                 "): " + command);
    return result.output;
}

void linkUp(const std::string& ifname) {
    runOrThrow("ip link set dev " + ifname + " up");
}

bool inPrivateNetns() {
    if (::geteuid() != 0) return false;
    // ctest starts the test under unshare, which execs it: the parent (ctest)
    // still lives in the namespace the test must not touch.
    struct stat self {
    }, parent{};
    std::string parentNs = "/proc/" + std::to_string(::getppid()) + "/ns/net";
    if (::stat("/proc/self/ns/net", &self) != 0 || ::stat(parentNs.c_str(), &parent) != 0)
        return false;
    return self.st_ino != parent.st_ino;
}

NamedNetns::NamedNetns(std::string name) : name_(std::move(name)) {
    giveMountNamespaceItsOwnNetnsDir();
    runOrThrow("ip netns add " + name_);
    runOrThrow("ip -n " + name_ + " link set lo up");
}

NamedNetns::~NamedNetns() {
    run("ip netns delete " + name_);
}

CommandResult NamedNetns::exec(const std::string& command) const {
    return run("ip netns exec " + name_ + " " + command);
}

LoopbackAddress::LoopbackAddress(std::string prefix) : prefix_(std::move(prefix)) {
    runOrThrow("ip addr add " + prefix_ + " dev lo");
}

LoopbackAddress::~LoopbackAddress() {
    run("ip addr del " + prefix_ + " dev lo");
}

ThreadInNetns::ThreadInNetns(const std::string& nsPath) {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0) throw std::system_error(errno, std::generic_category(), "open own netns");
    int target = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
        int err = errno;
        if (target >= 0) ::close(target);
        ::close(home_);
        throw std::system_error(err, std::generic_category(), "setns " + nsPath);
    }
    ::close(target);
}

ThreadInNetns::~ThreadInNetns() {
    ::setns(home_, CLONE_NEWNET);
    ::close(home_);
}

}  // namespace brenlo::testing
