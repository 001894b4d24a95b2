#include "procfs.h"

#include <dirent.h>
#include <sched.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace brenlo::testing {

namespace {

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

std::vector<TaskInfo> tasks() {
    std::vector<TaskInfo> result;
    for (const auto& tid : entries("/proc/self/task")) {
        TaskInfo info;
        info.tid = std::atoi(tid.c_str());
        std::string base = "/proc/self/task/" + tid;
        std::ifstream comm(base + "/comm");
        if (!std::getline(comm, info.name)) continue;  // the thread ended meanwhile
        std::ifstream status(base + "/status");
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

int firstAllowedCpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) return cpu;
    return 0;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace brenlo::testing
