#include "InterfaceRetirement.h"

#include <net/if.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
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
        while (!*entry.done && stillListed(entry.name, entry.index))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool Retirements::stillListed(const std::string& name, unsigned index) {
    errno = 0;
    const unsigned now = ::if_nametoindex(name.c_str());
    // A look that fails (its socket cannot be had when the descriptors have
    // run out) proves nothing; the destruction's end is waited for then, and
    // it needs no descriptor.
    return now == index || (now == 0 && errno != ENODEV);
}

std::shared_ptr<std::atomic<bool>> Retirements::start(std::unique_ptr<TunInterface> iface) {
    std::unique_lock guard(mutex_);
    // Threads whose work is over are let go, never joined here: a caller,
    // a receiver giving up a failed creation say, must not wait for
    // somebody else's devices.
    size_t running = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->thread.joinable() && *it->done) {
            it->thread.detach();
            it = entries_.erase(it);
        } else {
            running += it->thread.joinable();
            ++it;
        }
    }
    if (running < MOST_AT_ONCE) {
        Entry& entry = entries_.emplace_back();
        entry.iface = std::move(iface);
        entry.done = std::make_shared<std::atomic<bool>>(false);
        try {
            // The thread touches its entry no more once the flag is set.
            entry.thread = startQuietThread([&entry] {
                entry.iface.reset();
                *entry.done = true;
            });
            return entry.done;
        } catch (const std::system_error&) {
            iface = std::move(entry.iface);
            entries_.pop_back();
        }
    }
    guard.unlock();
    // No thread for it: its device is deleted here, which ends its readers'
    // waits, and the rest of its destruction is left to finishAll. So this
    // caller waits for the kernel's deletion of its own device only.
    requestStop(*iface);
    iface->deleteOwnedDevice();
    guard.lock();
    entries_.push_back(Entry{std::move(iface), nullptr, std::thread()});
    return nullptr;
}

void Retirements::finishAll() {
    std::list<Entry> finishing;
    {
        std::lock_guard guard(mutex_);
        finishing.splice(finishing.end(), entries_);
    }
    for (Entry& entry : finishing)
        if (entry.thread.joinable()) entry.thread.join();
    // Interfaces that had no thread of their own are destroyed here.
    finishing.clear();
}
