// Small pieces shared by the receiver and TUN reader threads: naming, CPU
// pinning, and the liveness of a thread started with std::async.
#pragma once

#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>

namespace worker {

// Formats `fmt` with `number` into the 15-byte buffer that Linux thread names
// allow (14 characters) and names the calling thread with it.
void nameThread(const char* fmt, int number);

// Pins the calling thread to `core`; a core outside 0..1023 gives an empty CPU
// set, which the kernel refuses. Returns 0 or the error number of the call.
int pinThread(int core);

// A task is running when its future is valid and not ready. A task that
// std::async could only defer never runs, so it does not count as running.
bool taskRunning(const std::future<int>& task);

// Waits for a started task to end: `first` at once, then in steps of `more`,
// calling `stillRunning` before every further step. A deferred or absent task
// is not waited for.
void waitForTask(const std::future<int>& task, std::chrono::milliseconds first,
                 std::chrono::milliseconds more, const std::function<void()>& stillRunning);

// Slots that were set up are healthy while their task runs; idle ones are
// skipped.
template <class Slots>
bool allSetUpRunning(Slots& slots) {
    for (auto& slot : slots)
        if (slot.setupCalled && !slot.healthCheck()) return false;
    return true;
}

// Asks every slot to stop, then waits until no set-up slot runs. It waits on
// the tasks themselves rather than looking at intervals, so it returns as
// soon as the slowest one has ended.
template <class Slots>
void stopAll(Slots& slots) {
    for (auto& slot : slots) slot.shutdown();
    for (auto& slot : slots)
        while (slot.setupCalled && slot.healthCheck())
            slot.threadFuture.wait_for(std::chrono::milliseconds(100));
}

// Closes a descriptor once and marks it closed.
inline void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Closes a descriptor that a thread owns when the thread ends, however it
// ends, unless the thread hands it back with `keep`.
struct FdCloser {
    int& fd;
    bool keep = false;
    ~FdCloser() {
        if (!keep) closeFd(fd);
    }
};

}  // namespace worker
