#include "InterfaceRetirement.h"

#include <net/if.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <system_error>
#include <utility>

namespace {

// Starts a thread with every signal blocked: SIGINT must reach the main
// thread, where it ends the current wait (the program unblocks it there
// alone), and a thread that only destroys interfaces has no use for any.
std::thread startQuietThread(const std::function<void()>& work) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    try {
        std::thread thread(work);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return thread;
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        throw;
    }
}

}  // namespace

void requestStop(TunInterface& iface) {
    for (auto& slot : iface.threads) slot.shutdown();
}

void destroyInterfaces(std::vector<std::unique_ptr<TunInterface>>& interfaces, size_t workers) {
    for (auto& iface : interfaces) requestStop(*iface);
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; (i = next++) < interfaces.size();) interfaces[i].reset();
    };
    std::vector<std::thread> helpers;
    const size_t wanted = std::min(workers, interfaces.size());
    try {
        while (helpers.size() + 1 < wanted) helpers.push_back(startQuietThread(work));
    } catch (const std::system_error&) {
        // Fewer helpers, or none: this thread does the rest.
    }
    work();
    for (auto& helper : helpers) helper.join();
    interfaces.clear();
}

Retirements::~Retirements() {
    finishAll();
}

void Retirements::retire(std::vector<std::unique_ptr<TunInterface>> interfaces) {
    struct Leaving {
        std::string name;
        unsigned index;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Leaving> leaving;
    for (auto& iface : interfaces) {
        Leaving entry{iface->devname, iface->ownedDeviceIndex(), nullptr};
        entry.done = start(std::move(iface));
        leaving.push_back(std::move(entry));
    }
    for (const Leaving& entry : leaving) {
        if (entry.done == nullptr || entry.index == 0) continue;
        while (!*entry.done && ::if_nametoindex(entry.name.c_str()) == entry.index)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::shared_ptr<std::atomic<bool>> Retirements::start(std::unique_ptr<TunInterface> iface) {
    // Threads are joined with the lock let go: another caller, a receiver
    // giving up a failed creation say, must not wait for somebody else's
    // devices.
    std::list<Entry> finished;
    {
        std::lock_guard guard(mutex_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            auto here = it++;
            if (*here->done) finished.splice(finished.end(), entries_, here);
        }
        if (entries_.size() >= MOST_AT_ONCE)
            finished.splice(finished.end(), entries_, entries_.begin());
    }
    for (Entry& entry : finished) entry.thread.join();

    std::unique_lock guard(mutex_);
    Entry& entry = entries_.emplace_back();
    entry.iface = std::move(iface);
    entry.done = std::make_shared<std::atomic<bool>>(false);
    try {
        entry.thread = startQuietThread([&entry] {
            entry.iface.reset();
            *entry.done = true;
        });
    } catch (const std::system_error&) {
        // No thread to be had: the interface is destroyed here, once the
        // lock is let go.
        iface = std::move(entry.iface);
        entries_.pop_back();
        guard.unlock();
        iface.reset();
        return nullptr;
    }
    return entry.done;
}

void Retirements::finishAll() {
    std::list<Entry> finishing;
    {
        std::lock_guard guard(mutex_);
        finishing.splice(finishing.end(), entries_);
    }
    for (Entry& entry : finishing) entry.thread.join();
}
