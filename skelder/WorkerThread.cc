/*
 * Names and pins the calling thread through pthread calls, and tells whether an std::async task
 * still runs from zero-length or bounded waits on its future.
 */
#include "WorkerThread.h"

#include <pthread.h>
#include <sched.h>

#include <cstdio>

namespace worker {

void nameThread(const char* fmt, int number) {
    char name[15];
    std::snprintf(name, sizeof name, fmt, number);
    pthread_setname_np(pthread_self(), name);
}

int pinThread(int core) {
    constexpr size_t setBytes = 128;  // CPUs 0 to 1023
    cpu_set_t set;
    static_assert(sizeof set == setBytes);
    CPU_ZERO_S(setBytes, &set);
    // The range check keeps CPU_SET_S within the 128-byte set; any other core leaves the set
    // empty.
    if (core >= 0 && core < static_cast<int>(setBytes * 8)) CPU_SET_S(core, setBytes, &set);
    return pthread_setaffinity_np(pthread_self(), setBytes, &set);
}

bool taskRunning(const std::future<int>& task) {
    return task.valid() && task.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
}

void waitForTask(const std::future<int>& task, std::chrono::milliseconds first,
                 std::chrono::milliseconds more, const std::function<void()>& stillRunning) {
    if (!task.valid()) return;
    // A ready or deferred task returns here, without one call to stillRunning.
    if (task.wait_for(first) != std::future_status::timeout) return;
    do {
        stillRunning();
    } while (task.wait_for(more) == std::future_status::timeout);
}

}  // namespace worker
