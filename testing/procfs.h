// What the kernel reports about the calling process: its open descriptors and
// its threads (name and allowed CPUs), for tests of thread pools; and the CPU
// time and a thread's activity of any process.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace brenlo::testing {

// Number of descriptors the process holds open.
int openFdCount();

// User and system CPU time that process `pid` (all its threads) has used so
// far, in seconds.
double cpuSeconds(int pid);

struct TaskInfo {
    int tid = 0;
    std::string name;         // /proc/self/task/<tid>/comm, without the new line
    std::string cpusAllowed;  // Cpus_allowed_list of its status, e.g. "0-7"
};

// Every thread of the process.
std::vector<TaskInfo> tasks();

// What thread `tid` of process `pid` is doing, read from /proc.
struct TaskActivity {
    char state = '?';        // R, S, D, ... of its stat
    long syscall = -1;       // the system call it is blocked in, -1 while it runs
    unsigned long sleeps{};  // times it went to sleep of its own accord so far
};
TaskActivity taskActivity(int pid, int tid);

// The descriptor limit under which the process can open exactly `room` more:
// descriptors take the lowest free numbers, so the limit lies just past the
// room-th free one.
rlim_t limitLeaving(int room);

// The lowest CPU that the process may run on.
int firstAllowedCpu();

// Calls `done` every 10 ms until it returns true or `timeout` has passed;
// returns its last answer.
bool waitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace brenlo::testing
