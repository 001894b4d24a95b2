/*
 * Reads the kernel's view of processes from /proc. Descriptors and threads come from directory
 * listings; per-thread details and CPU time come from the stat, status, comm and syscall files.
 * Each reader opens its files afresh on every call, so results are snapshots, and waitUntil polls
 * such snapshots until a condition holds.
 */
#include "procfs.h"

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace brenlo::testing {

namespace {

// Names starting with '.' are skipped, which drops "." and ".."; a directory that cannot be opened
// yields an empty list.
std::vector<std::string> entries(const char* dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir);
    if (d == nullptr) return names;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    ::closedir(d);
    return names;
}

}  // namespace

int openFdCount() {
    // The directory stream itself holds one descriptor while it is read.
    return static_cast<int>(entries("/proc/self/fd").size()) - 1;
}

rlim_t limitLeaving(int room) {
    std::set<int> open;
    DIR* dir = ::opendir("/proc/self/fd");
    for (dirent* entry; (entry = ::readdir(dir)) != nullptr;)
        if (entry->d_name[0] != '.') open.insert(std::atoi(entry->d_name));
    // The listing's own descriptor is free again afterwards.
    open.erase(::dirfd(dir));
    ::closedir(dir);
    int fd = 0;
    // Counts free descriptor numbers upward until the room-th one. With 0, 1, 2 and 5 open and
    // room 3, the free ones are 3, 4 and 6, so fd ends at 6 and the limit is 7.
    for (int free = 0;; ++fd) {
        free += open.count(fd) == 0;
        if (free == room) break;
    }
    return static_cast<rlim_t>(fd + 1);
}

double cpuSeconds(int pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold spaces; fields count from it.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i < 14; ++i) fields >> field;  // fields 3 to 13
    unsigned long long user = 0, system = 0;
    // Fields 14 and 15 are utime and stime in clock ticks; 250 ticks at 100 per second give 2.5
    // seconds.
    fields >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::vector<TaskInfo> tasks() {
    std::vector<TaskInfo> result;
    for (const auto& tid : entries("/proc/self/task")) {
        TaskInfo info;
        info.tid = std::atoi(tid.c_str());
        std::string base = "/proc/self/task/" + tid;
        std::ifstream comm(base + "/comm");
        if (!std::getline(comm, info.name)) continue;  // the thread ended meanwhile
        std::ifstream status(base + "/status");
        // When no Cpus_allowed_list line is read, cpusAllowed stays empty.
        for (std::string line; std::getline(status, line);) {
            const std::string key = "Cpus_allowed_list:";
            if (line.compare(0, key.size(), key) == 0) {
                info.cpusAllowed = line.substr(line.find_first_not_of(" \t", key.size()));
                break;
            }
        }
        result.push_back(info);
    }
    return result;
}

TaskActivity taskActivity(int pid, int tid) {
    const std::string base = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
    TaskActivity activity;
    std::ifstream statFile(base + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    // The state letter is taken from two characters past the last ')', since the command name may
    // itself hold ')'. It stays '?' when the file is missing or too short.
    if (const size_t end = stat.rfind(')'); end != std::string::npos && end + 2 < stat.size())
        activity.state = stat[end + 2];
    std::ifstream syscall(base + "/syscall");
    std::string first;
    // The file starts with the system call number, or with "running" for a thread on a CPU; an
    // unreadable file also leaves -1.
    if (syscall >> first && first != "running") activity.syscall = std::atol(first.c_str());
    std::ifstream status(base + "/status");
    const std::string key = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, key.size(), key) == 0)
            activity.sleeps = std::strtoul(line.c_str() + key.size(), nullptr, 10);
    return activity;
}

int firstAllowedCpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    // Returns 0 when the set is empty, which includes a failed sched_getaffinity that left it
    // zeroed.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) return cpu;
    return 0;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        // Past the deadline done is asked once more, so a condition met during the last sleep
        // still counts as true.
        if (std::chrono::steady_clock::now() >= end) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace brenlo::testing
