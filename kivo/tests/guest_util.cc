/*
 * Backs the in-guest test runner and its system helpers. Suite collects failure texts for the case
 * now running and prints one verdict line per case, and the CHECK macros reach it through suite().
 * The remaining helpers read sysfs and procfs, run shell commands and load modules by system call.
 * They also snapshot the kernel log so a test can see what was logged after a mark, and run a
 * function inside another network namespace or in an unprivileged child.
 */
#include "guest_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <stdexcept>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

namespace kivo_test {

Suite& suite() {
    // One process-wide instance, built on first use, so the pass and fail counts span every case
    // run through it.
    static Suite s;
    return s;
}

void Suite::fail(const std::string& what) {
    failures_.push_back(what);
}

void Suite::run(const std::string& name, const std::function<void()>& body) {
    // Failures belong to one case: clearing them here keeps an earlier case's messages from
    // marking this one as failed.
    failures_.clear();
    auto start = std::chrono::steady_clock::now();
    try {
        // An Abort from REQUIRE ends the case quietly because its failure is already recorded; any
        // std::exception becomes a failure, and other thrown types propagate out of run.
        body();
    } catch (const Abort&) {
    } catch (const std::exception& e) {
        failures_.push_back(std::string("exception: ") + e.what());
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    if (failures_.empty()) {
        ++passed_;
        std::cout << "ok - " << name << " # " << ms << " ms" << std::endl;
    } else {
        ++failed_;
        std::cout << "not ok - " << name << " # " << ms << " ms" << std::endl;
        for (const auto& f : failures_) std::cout << "#   " << f << std::endl;
    }
}

int sh(const std::string& cmd) {
    // std::system gives a wait status: the shell's exit code when it exited normally, otherwise
    // -1, as when killed by a signal.
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

int ip(const std::string& args) {
    return sh("/iproute/ip " + args);
}

// A missing or unreadable file yields an empty string, which read_u64 turns into 0.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
}

uint64_t read_u64(const std::string& path) {
    // Base 0 accepts hex with a 0x prefix as well as decimal, as sysfs files such as flags use.
    return std::strtoull(read_file(path).c_str(), nullptr, 0);
}

bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

int ifindex(const std::string& dev) {
    // 0 stands for no such device, since real interface indexes start at 1.
    if (!exists("/sys/class/net/" + dev)) return 0;
    return static_cast<int>(read_u64("/sys/class/net/" + dev + "/ifindex"));
}

std::string ifname(int index) {
    // Searches only devices whose names start with kivo; an empty name means none has this index.
    for (const auto& d : kivo_devices())
        if (ifindex(d) == index) return d;
    return {};
}

std::string dev_attr(const std::string& dev, const std::string& attr) {
    std::string v = read_file("/sys/class/net/" + dev + "/" + attr);
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
    return v;
}

uint64_t dev_stat(const std::string& dev, const std::string& counter) {
    return read_u64("/sys/class/net/" + dev + "/statistics/" + counter);
}

uint64_t wait_stat(const std::string& dev, const std::string& counter, uint64_t at_least,
                   int timeout_ms) {
    // Polls in 50 ms steps: the default 1000 ms allows at most 20 sleeps, after which the last
    // value is returned whether or not it reached at_least.
    for (int waited = 0; waited < timeout_ms && dev_stat(dev, counter) < at_least; waited += 50)
        usleep(50000);
    return dev_stat(dev, counter);
}

uint32_t dev_flags(const std::string& dev) {
    return static_cast<uint32_t>(read_u64("/sys/class/net/" + dev + "/flags"));
}

std::vector<std::string> kivo_devices() {
    std::vector<std::string> out;
    if (DIR* d = opendir("/sys/class/net")) {
        while (dirent* e = readdir(d))
            if (std::strncmp(e->d_name, "kivo", 4) == 0) out.emplace_back(e->d_name);
        closedir(d);
    }
    return out;
}

int load_module(const std::string& path, const std::string& params) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    long rc = syscall(SYS_finit_module, fd, params.c_str(), 0);
    int err = rc < 0 ? -errno : 0;
    close(fd);
    return err;
}

int unload_module(const std::string& name) {
    // O_NONBLOCK makes removal fail at once instead of waiting while the module is still in use.
    return syscall(SYS_delete_module, name.c_str(), O_NONBLOCK) < 0 ? -errno : 0;
}

namespace {
// The whole log text captured by kmsg_mark; kmsg_since_mark strips it as a prefix.
std::string g_kmsg_mark_text;

std::string read_kmsg() {
    // Each fresh open reads from the oldest record still held, and O_NONBLOCK ends the loop at the
    // newest instead of waiting.
    int fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        // EPIPE means records were overwritten before they were read; the next read goes on with
        // the oldest remaining one.
        if (n < 0 && errno == EPIPE) continue;
        if (n <= 0) break;
        // "prio,seq,time,flags;text"
        std::string rec(buf, static_cast<size_t>(n));
        auto semi = rec.find(';');
        std::string text = semi == std::string::npos ? rec : rec.substr(semi + 1);
        auto nl = text.find('\n');
        // Keeps the priority field before the first comma and only the first line of the message
        // text; continuation lines are dropped.
        out.append("<").append(rec, 0, rec.find(',')).append(">");
        out.append(text, 0, nl).append("\n");
    }
    close(fd);
    return out;
}
}  // namespace

std::string kmsg_all() {
    return read_kmsg();
}

void kmsg_mark() {
    g_kmsg_mark_text = read_kmsg();
}

std::string kmsg_since_mark() {
    std::string all = read_kmsg();
    // When the log no longer starts with the mark, as after old records were overwritten, the
    // whole log is returned.
    if (all.compare(0, g_kmsg_mark_text.size(), g_kmsg_mark_text) == 0)
        return all.substr(g_kmsg_mark_text.size());
    return all;
}

void in_netns(const std::string& name, const std::function<void()>& fn) {
    // The current namespace is opened before switching so that it can be restored afterwards.
    int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int other = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (self < 0 || other < 0 || setns(other, CLONE_NEWNET) < 0) {
        if (self >= 0) close(self);
        if (other >= 0) close(other);
        throw std::runtime_error("cannot enter netns " + name);
    }
    try {
        fn();
    } catch (...) {
        setns(self, CLONE_NEWNET);
        close(self);
        close(other);
        throw;
    }
    setns(self, CLONE_NEWNET);
    close(self);
    close(other);
}

int unprivileged(const std::function<int()>& fn) {
    int pipefd[2];
    if (pipe(pipefd) < 0) return -999;
    // fn runs in a forked child, so dropping groups, gid and uid to 65534 never affects the test
    // process itself.
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        // Distinct negative results mark where it failed: -999 pipe, -998 privilege drop, -996
        // short read from the child.
        int result = -998;
        if (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0) result = fn();
        (void)!write(pipefd[1], &result, sizeof(result));
        // _exit skips atexit handlers and flushing of stdio buffers copied from the parent.
        _exit(0);
    }
    close(pipefd[1]);
    int result = -997;
    if (read(pipefd[0], &result, sizeof(result)) != sizeof(result)) result = -996;
    close(pipefd[0]);
    waitpid(pid, nullptr, 0);
    return result;
}

std::string mac_text(const uint8_t* mac) {
    // Six two-digit bytes and five colons take 17 characters, plus the terminator.
    char b[18];
    std::snprintf(b, sizeof(b), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                  mac[4], mac[5]);
    return b;
}

}  // namespace kivo_test
