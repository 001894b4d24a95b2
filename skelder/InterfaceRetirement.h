// Taking TUN interfaces down. Nearly all the cost of destroying an interface
// is the kernel's unregistering of its device, which ends with a wait for the
// kernel's deferred work long after the device has left the system; devices
// whose waits overlap share them, while one device after the other pays a
// wait each. So interfaces are destroyed on threads of their own.
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TunInterface.h"

// Asks every reader of the interface to stop without waiting for it.
void requestStop(TunInterface& iface);

// Stops the readers of all the interfaces, then destroys the interfaces on up
// to `workers` threads at once (this one included).
void destroyInterfaces(std::vector<std::unique_ptr<TunInterface>>& interfaces, size_t workers);

// Interfaces of removed pairs on their way out, each destroyed on a thread of
// its own. Several threads may retire interfaces at once.
class Retirements {
public:
    Retirements() = default;
    ~Retirements();
    Retirements(const Retirements&) = delete;
    Retirements& operator=(const Retirements&) = delete;

    // Destroys the interfaces and returns once the devices that they made have
    // left the system, so that their names are free; a joined device stays,
    // and is not waited for. Each interface is destroyed on a thread of its
    // own; when none can be had, or MOST_AT_ONCE are still at work, its
    // device is deleted on this one and the rest waits for finishAll. The
    // caller never waits for another caller's interfaces, nor joins a thread.
    void retire(std::vector<std::unique_ptr<TunInterface>> interfaces);
    // Returns once every interface retired so far is destroyed. Only the
    // owner's sweep and teardown call it.
    void finishAll();

private:
    struct Entry {
        std::unique_ptr<TunInterface> iface;
        std::shared_ptr<std::atomic<bool>> done;  // null without a thread
        std::thread thread;
    };
    static constexpr size_t MOST_AT_ONCE = 32;

    // Starts the destruction; the flag turns true once it is over (null when
    // the device is gone already).
    std::shared_ptr<std::atomic<bool>> start(std::unique_ptr<TunInterface> iface);
    // Whether the device `index` still has the name `name`.
    static bool stillListed(const std::string& name, unsigned index);

    std::mutex mutex_;  // guards entries_
    std::list<Entry> entries_;
};
