#include "TunInterface.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "WorkerThread.h"

namespace {

constexpr size_t READ_BUFFER_SIZE = 65535;
constexpr size_t READ_SIZE = 65534;

std::string errorText(int err) {
    return std::generic_category().message(err);
}

void copyName(ifreq& request, const std::string& name) {
    std::memset(&request, 0, sizeof request);
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
}

// The index of the device named `name`, asked through `control`, which
// needs no descriptor of its own; 0 when there is none.
unsigned deviceIndex(int control, const std::string& name) {
    ifreq request;
    copyName(request, name);
    if (::ioctl(control, SIOCGIFINDEX, &request) < 0) return 0;
    return static_cast<unsigned>(request.ifr_ifindex);
}

// Deletes the network device with index `index` through the routing socket
// `control`. Deleting a device detaches all its queues with one wait for the
// packet paths to let go of them, where closing them one by one waits once
// per queue, and it wakes every reader's wait at once. By index, so that only
// the device this interface made can go, never one made later under the same
// name. Failing to delete it is harmless: the last close removes it all the
// same.
void deleteDevice(int control, unsigned index) {
    struct {
        nlmsghdr header;
        ifinfomsg link;
    } request;
    std::memset(&request, 0, sizeof request);
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_DELLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    request.link.ifi_family = AF_UNSPEC;
    request.link.ifi_index = static_cast<int>(index);
    if (::send(control, &request, sizeof request, 0) == static_cast<ssize_t>(sizeof request)) {
        // Wait for the acknowledgement: the device is gone once it came.
        char answer[256];
        while (::recv(control, answer, sizeof answer, 0) < 0 && errno == EINTR) {
        }
    }
}

std::system_error deviceGone() {
    return std::system_error(ENODEV, std::generic_category(), "The interface's device is gone");
}

}  // namespace

TunInterfaceThread::TunInterfaceThread() : lastPacket(std::chrono::steady_clock::now()) {}

TunInterfaceThread::~TunInterfaceThread() {
    shutdownRequested = true;
    worker::waitForTask(threadFuture, std::chrono::seconds(2), std::chrono::seconds(1), [this] {
        logLine(std::cerr, ": Tunnel thread " + std::to_string(threadNumber) +
                               " has not yet shutdown - waiting more.");
    });
    // A reader that ended on its own has closed its queue; one stopped on
    // request leaves it to this point, so the device lives as long as its
    // interface.
    worker::closeFd(fd);
}

void TunInterfaceThread::setup(int threadNumber_, int coreNumber_, int fd_,
                               TunDispatchCallback dispatch) {
    fd = fd_;
    threadNumber = threadNumber_;
    coreNumber = coreNumber_;
    recvDispatcher = std::move(dispatch);
    setupCalled = true;
    threadFuture = std::async([this] { return threadFunction(); });
    // A deferred reader never runs; its queue would only swallow packets.
    if (threadFuture.wait_for(std::chrono::seconds(0)) == std::future_status::deferred)
        worker::closeFd(fd);
}

int TunInterfaceThread::threadFunction() {
    worker::FdCloser closer{fd};
    if (debugLevel != 0)
        logLine(*debugStream, ": Tun Thread " + std::to_string(threadNumber) + ": Starting");
    tid = static_cast<int>(::gettid());
    worker::nameThread("skelder T%03d", threadNumber);
    if (coreNumber != -1) {
        int err = worker::pinThread(coreNumber);
        if (err != 0) {
            logLine(std::cerr, ": Tun Thread " + std::to_string(threadNumber) +
                                   ": Unable to set TUN thread CPU affinity to core " +
                                   std::to_string(coreNumber) + ": " + errorText(err) +
                                   ". Thread continuing to run with affinity unset.");
        } else {
            worker::nameThread("skelder TA%03d", coreNumber);
        }
    }

    auto buffer = std::make_unique<unsigned char[]>(READ_BUFFER_SIZE);
    pollfd waitFor{fd, POLLIN, 0};
    // Why the queue failed; empty while it works. A queue whose device was
    // deleted from outside reports an error at once on every wait, so going on
    // would spin, and a reader that ends is seen as unhealthy.
    std::string failure;
    while (!shutdownRequested && failure.empty()) {
        waitFor.revents = 0;
        if (::poll(&waitFor, 1, 1000) <= 0) continue;
        // The owner deletes the device after asking the readers to stop, so
        // that their waits end at once: that is no failure.
        if (waitFor.revents & (POLLERR | POLLHUP | POLLNVAL)) {
            if (!shutdownRequested)
                failure = (waitFor.revents & POLLERR) ? "error condition" : "hang-up";
            break;
        }
        if (!(waitFor.revents & POLLIN)) continue;
        ssize_t len = ::read(fd, buffer.get(), READ_SIZE);
        if (len < 0 && errno != EAGAIN && errno != EINTR && !shutdownRequested)
            failure = errorText(errno);
        if (len <= 0) continue;
        lastPacket = std::chrono::steady_clock::now();
        try {
            recvDispatcher(buffer.get(), len);
        } catch (const std::exception& e) {
            logLine(std::cerr, ": Tun Thread " + std::to_string(threadNumber) +
                                   ": Packet dispatch function failed: " + e.what());
        }
        pktsIn += 1;
        bytesIn += static_cast<uint64_t>(len);
    }
    // After a stop on request the queue goes back to the slot, which closes
    // it when the interface goes. A reader that ends for any other reason
    // closes it.
    closer.keep = shutdownRequested;
    if (!failure.empty()) {
        logLine(std::cerr, ": Tun Thread " + std::to_string(threadNumber) + ": Queue failed (" +
                               failure + "), reader stopping.");
    } else if (debugLevel != 0) {
        logLine(*debugStream,
                ": Tun Thread " + std::to_string(threadNumber) + ": Stopping by request");
    }
    return 0;
}

bool TunInterfaceThread::healthCheck() {
    return worker::taskRunning(threadFuture);
}

std::string TunInterfaceThread::status() {
    if (!threadFuture.valid()) return "";
    auto last = lastPacket.load();
    auto now = std::chrono::steady_clock::now();
    return "Tunnel handler thread " + std::to_string(threadNumber) + " (ID " +
           std::to_string(tid.load()) + ")" + (healthCheck() ? ": Healthy, " : ": NOT healthy, ") +
           std::to_string(pktsIn.load()) + " packets in from OS, " +
           std::to_string(bytesIn.load()) + " bytes in from OS, " + timeDiffString(now, last) +
           " since last packet.\n";
}

void TunInterfaceThread::shutdown() {
    shutdownRequested = true;
}

std::chrono::steady_clock::time_point TunInterfaceThread::getLastPacketTime() {
    return lastPacket.load();
}

TunInterface::TunInterface(std::string name, int mtu, std::vector<int> cores,
                           TunDispatchCallback dispatch)
    : lastPacket(std::chrono::steady_clock::now()) {
    if (debugLevel != 0) logLine(*debugStream, ": TunInterface creating for " + name);
    devname = std::move(name);
    if (cores.size() > threads.size())
        throw std::length_error("More TUN reader threads requested than there are slots");

    // Kept for the interface's life and opened before anything else: it
    // answers the device requests and deletes the device, so that giving a
    // device back never needs a descriptor, which may be the very thing that
    // ran out.
    control = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (control < 0) {
        int err = errno;
        logLine(std::cerr, ": Unable to open a routing socket " + errorText(err));
        throw std::system_error(err, std::generic_category(), "Unable to open a routing socket");
    }
    // Every queue is opened before the first one is attached: running out of
    // descriptors then makes no device, and nothing needs deleting.
    std::vector<int> queues;
    try {
        for (size_t i = 0; i < cores.size(); ++i) queues.push_back(openQueue(true));
        // A device that was there before (made persistent by an
        // administrator, say) is only joined, and left in place at the end.
        const bool existed = deviceIndex(control, devname) != 0;
        for (size_t i = 0; i < cores.size(); ++i) {
            TunDispatchCallback copy = dispatch;
            attachQueue(queues[i], true);
            if (i == 0) {
                deviceIndex_ = deviceIndex(control, devname);
                // The first queue made the device unless it was there.
                if (!existed) ownIndex = deviceIndex_;
            }
            const int queue = std::exchange(queues[i], -1);
            threads[i].setup(static_cast<int>(i), cores[i], queue, std::move(copy));
        }

        ifreq request;
        copyName(request, devname);
        if (::ioctl(control, SIOCGIFFLAGS, &request) < 0)
            throw std::system_error(errno, std::generic_category(), "Unable to get device flags");
        request.ifr_flags |= IFF_UP | IFF_RUNNING;
        request.ifr_flags &= ~IFF_POINTOPOINT;
        if (::ioctl(control, SIOCSIFFLAGS, &request) < 0)
            throw std::system_error(errno, std::generic_category(), "Unable to set device flags");
        request.ifr_mtu = mtu;
        if (::ioctl(control, SIOCSIFMTU, &request) < 0)
            throw std::system_error(errno, std::generic_category(), "Unable to set MTU");
    } catch (...) {
        // As in the destructor: the readers are told, then the deletion ends
        // their waits, so that the caller (holding the pair table's lock)
        // waits out no reader's wait while the slots go on the way out.
        for (auto& slot : threads) slot.shutdown();
        deleteOwnedDevice();
        for (int& queue : queues) worker::closeFd(queue);
        worker::closeFd(control);
        throw;
    }
}

TunInterface::~TunInterface() {
    // The readers are told first, so that the deletion, which ends their
    // waits at once, reads to them as the stop it is.
    for (auto& slot : threads) slot.shutdown();
    deleteOwnedDevice();
    shutdown();
    for (auto& [thread, queue] : writerHandles) ::close(queue);
    worker::closeFd(control);
}

void TunInterface::deleteOwnedDevice() {
    if (ownIndex != 0) deleteDevice(control, ownIndex);
    ownIndex = 0;
}

int TunInterface::allocateHandle(bool report) {
    int queue = openQueue(report);
    attachQueue(queue, report);
    return queue;
}

int TunInterface::openQueue(bool report) {
    int queue = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (queue < 0) {
        int err = errno;
        if (report) logLine(std::cerr, ": Unable to open /dev/net/tun " + errorText(err));
        throw std::system_error(err, std::generic_category(), "Unable to open /dev/net/tun");
    }
    return queue;
}

void TunInterface::attachQueue(int& queue, bool report) {
    ifreq request;
    copyName(request, devname);
    request.ifr_flags = IFF_TUN | IFF_MULTI_QUEUE | IFF_NO_PI;
    if (::ioctl(queue, TUNSETIFF, &request) < 0) {
        int err = errno;
        worker::closeFd(queue);
        const char* text =
            "Unable to create TUN device (does this process have CAP_NET_ADMIN capability?)";
        if (report) logLine(std::cerr, std::string(": ") + text + " " + errorText(err));
        throw std::system_error(err, std::generic_category(), text);
    }
    if (deviceIndex_ != 0 && deviceIndex(control, devname) != deviceIndex_) {
        // Closing the device's only queue deletes the device it made.
        worker::closeFd(queue);
        deviceGone_ = true;
        throw deviceGone();
    }
}

int TunInterface::openWriterQueue() {
    if (deviceGone_) throw deviceGone();
    int queue = allocateHandle(false);
    // The stack steers packets leaving the device to any attached queue, and
    // replies of a flow to the queue that wrote it; a writer's queue is never
    // read, so it must receive nothing.
    ifreq request;
    std::memset(&request, 0, sizeof request);
    request.ifr_flags = IFF_DETACH_QUEUE;
    if (::ioctl(queue, TUNSETQUEUE, &request) < 0) {
        int err = errno;
        ::close(queue);
        throw std::system_error(err, std::generic_category(),
                                "Unable to detach writer queue from receiving");
    }
    return queue;
}

int TunInterface::writerQueue() {
    const pthread_t self = pthread_self();
    {
        std::shared_lock lock(writerHandlesMutex);
        auto found = writerHandles.find(self);
        if (found != writerHandles.end()) return found->second;
    }
    // Only this thread adds its own entry, so its queue is made without the
    // lock: an attach waits for the kernel's configuration lock, for seconds
    // when devices are made and deleted elsewhere, and every other writer of
    // the interface, even one that has its queue, would wait with it.
    int queue = -1;
    try {
        queue = openWriterQueue();
    } catch (const std::system_error& e) {
        if (const uint64_t count = dropped(writeDrops_))
            reportDrops(count, "No writer queue for " + devname + " (" + e.what() + ")");
        return -1;
    }
    try {
        std::unique_lock lock(writerHandlesMutex);
        writerHandles.emplace(self, queue);
    } catch (...) {
        ::close(queue);
        throw;
    }
    return queue;
}

uint64_t TunInterface::dropped(PacedReport& report) {
    pktsDropped += 1;
    // Once a second, not once a datagram: at ten thousand datagrams a
    // second a line each would drown every other line of the service.
    return report.count();
}

void TunInterface::reportDrops(uint64_t count, const std::string& why) {
    logLine(std::cerr, ": " + why + ": " + std::to_string(count) +
                           (count == 1 ? " datagram" : " datagrams") +
                           " dropped since the last such line");
}

void TunInterface::writePacket(const unsigned char* packet, size_t length) {
    const int queue = writerQueue();
    if (queue < 0) return;
    // A TUN device takes a write whole or refuses it (EBADFD once its
    // device was deleted from outside). A write waits for no room: the
    // device hands the packet to the stack within the call, and what the
    // stack drops later it counts where it drops it. A refusal for want of
    // room (EAGAIN, ENOBUFS) would be a drop like any other, neither waited
    // out nor tried again, since this thread serves every other endpoint's
    // datagrams too.
    ssize_t written;
    do {
        written = ::write(queue, packet, length);
    } while (written < 0 && errno == EINTR);
    if (written != static_cast<ssize_t>(length)) {
        const int err = written < 0 ? errno : 0;
        // The line is made only when one is due: a deleted device refuses
        // every datagram of a flood.
        if (const uint64_t count = dropped(failedWrites_))
            reportDrops(count, "Write into " + devname + " failed (" +
                                   (err != 0 ? errorText(err) : std::string("short write")) + ")");
        return;
    }
    lastPacket = std::chrono::steady_clock::now();
    pktsOut += 1;
    bytesOut += length;
}

void TunInterface::holdUntilDestroyed(std::shared_ptr<void> hold) {
    holds_.push_back(std::move(hold));
}

bool TunInterface::healthCheck() {
    return worker::allSetUpRunning(threads);
}

std::string TunInterface::status() {
    auto last = lastPacket.load();
    auto now = std::chrono::steady_clock::now();
    std::string text = "Interface " + devname + ":\n" + std::to_string(pktsOut.load()) +
                       " packets out to OS, " + std::to_string(bytesOut.load()) +
                       " bytes out to OS, " + timeDiffString(now, last) + " since last packet.\n";
    for (auto& slot : threads) text += slot.status();
    return text + "\n";
}

std::chrono::steady_clock::time_point TunInterface::lastPacketTime() {
    std::chrono::steady_clock::time_point latest{};
    for (auto& slot : threads) latest = std::max(latest, slot.getLastPacketTime());
    return latest;
}

void TunInterface::shutdown() {
    if (debugLevel != 0) logLine(*debugStream, ": TunInterface destroying for " + devname);
    worker::stopAll(threads);
}
