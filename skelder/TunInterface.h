// A multi-queue TUN interface carrying bare IP packets. Each reader slot owns
// one queue and a thread that hands every packet the stack sends out of the
// interface to the dispatch callback; each thread that writes into the
// interface gets a queue of its own at its first write.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "utils.h"

// Arguments: the packet and its length (at least 1), valid during the call only.
using TunDispatchCallback = std::function<void(unsigned char*, ssize_t)>;

// One reader slot, on cache lines of its own so that neighbouring readers'
// counters never share one.
class alignas(64) TunInterfaceThread {
public:
    TunInterfaceThread();
    ~TunInterfaceThread();
    TunInterfaceThread(const TunInterfaceThread&) = delete;
    TunInterfaceThread& operator=(const TunInterfaceThread&) = delete;

    // Takes over the queue descriptor `fd` and starts the reader on it.
    void setup(int threadNumber, int coreNumber, int fd, TunDispatchCallback dispatch);
    int threadFunction();
    bool healthCheck();
    std::string status();
    void shutdown();
    std::chrono::steady_clock::time_point getLastPacketTime();

    bool setupCalled = false;
    std::atomic<std::chrono::steady_clock::time_point> lastPacket;
    std::atomic<uint64_t> pktsIn{0};
    std::atomic<uint64_t> bytesIn{0};
    TunDispatchCallback recvDispatcher;
    std::atomic<bool> shutdownRequested{false};
    // Owned by the slot until the reader starts, then by the reader. A reader
    // that ends on its own closes it, so that no packet is steered to a dead
    // queue; one stopped on request hands it back, and the slot closes it
    // when it is destroyed.
    int fd = -1;
    int threadNumber = 0;
    int coreNumber = 0;
    std::atomic<int> tid{0};
    std::future<int> threadFuture;
};

class TunInterface {
    // First, so that it goes last: what the owner tied to the interface's
    // life is let go only once every queue is closed and every reader has
    // ended.
    std::vector<std::shared_ptr<void>> holds_;

public:
    // Creates (or joins) the device `devname` with one queue and one running
    // reader per element of `cores`, brings it up and sets its MTU. Throws
    // std::system_error on failure and then leaves no queue behind; a failure
    // for want of descriptors makes no device at all. Holds cores.size() + 1
    // descriptors, and one more per writing thread.
    TunInterface(std::string devname, int mtu, std::vector<int> cores,
                 TunDispatchCallback dispatch);
    ~TunInterface();
    TunInterface(const TunInterface&) = delete;
    TunInterface& operator=(const TunInterface&) = delete;

    // Writes one IP packet through the calling thread's own queue. When the
    // thread has none and none can be had (descriptors run out, the device
    // deleted from outside), or the write fails, the packet is dropped and
    // counted in `pktsDropped`, not in `pktsOut`, and a line per kind of
    // drop reports them at most once a second. The owner must not call it
    // once destruction has begun.
    void writePacket(const unsigned char* packet, size_t length);
    // Keeps `hold` until the interface has been destroyed, its queues
    // closed and its readers ended.
    void holdUntilDestroyed(std::shared_ptr<void> hold);
    bool healthCheck();
    std::string status();
    std::chrono::steady_clock::time_point lastPacketTime();
    // Asks every reader to stop and returns once none runs any more.
    void shutdown();
    // Opens /dev/net/tun and attaches it as one more queue of `devname`;
    // with `report`, a failure is also written as an error line.
    int allocateHandle(bool report = true);

    // The index of the device that this interface made, which its
    // destruction deletes; 0 when it joined a device that was there before,
    // or once the device has been deleted.
    unsigned ownedDeviceIndex() const { return ownIndex; }
    // Deletes the device that this interface made, which ends its readers'
    // waits (ask them to stop first); needs no new descriptor.
    void deleteOwnedDevice();

    std::string devname;
    std::atomic<std::chrono::steady_clock::time_point> lastPacket;
    std::atomic<uint64_t> pktsOut{0};
    std::atomic<uint64_t> bytesOut{0};
    // Packets given to writePacket that did not reach the system.
    std::atomic<uint64_t> pktsDropped{0};
    std::array<TunInterfaceThread, MAX_THREADS> threads;
    std::shared_mutex writerHandlesMutex;
    std::unordered_map<pthread_t, int> writerHandles;

private:
    // With `report`, a failure is also written as an error line.
    int openQueue(bool report);
    // Attaches an open queue to `devname`, and only to the device that the
    // interface's first queue attached to: a name alone would make a new
    // device once that one has been deleted from outside. Closes the queue
    // (and so any device it made) when that fails.
    void attachQueue(int& queue, bool report);
    // The calling thread's queue for writing, or -1 when none can be had.
    int writerQueue();
    // Opens, attaches and detaches from receiving a queue for a writer.
    int openWriterQueue();

    // A routing socket, for the device requests and the deletion.
    int control = -1;
    unsigned ownIndex = 0;
    // The index of the device that the queues belong to.
    unsigned deviceIndex_ = 0;
    // Set once a writer found the device gone: it does not come back, and
    // each try would make and delete a device.
    std::atomic<bool> deviceGone_{false};
    // Counts a dropped packet; returns the number of drops that a line due
    // now covers, or 0 when `report` holds the line back.
    uint64_t dropped(PacedReport& report);
    // Writes ": <why>: N datagrams dropped since the last such line".
    void reportDrops(uint64_t count, const std::string& why);
    PacedReport writeDrops_;
    PacedReport failedWrites_;
};
