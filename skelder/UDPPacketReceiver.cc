/*
 * Receives UDP datagrams on one port with several reader threads, each owning a socket of its own
 * bound to that port with SO_REUSEPORT, so the kernel spreads the port's datagrams among them.
 * Each reader waits in poll, then drains its socket with non-blocking recvmsg. It takes the local
 * address the datagram arrived on from the IP_PKTINFO control message and passes the datagram, its
 * IPv4 source address and port, the local address and the bound port to the dispatch callback.
 * Readers stop once their flag is set; the destructors set it and wait for the threads.
 */
#include "UDPPacketReceiver.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "WorkerThread.h"

namespace {

constexpr size_t RECV_BUFFER_SIZE = 65535;
// One byte less than the buffer is read, so a longer datagram is cut to 65534 bytes.
constexpr size_t RECV_READ_SIZE = 65534;
constexpr size_t CONTROL_BUFFER_SIZE = 2048;

}  // namespace

UDPPacketReceiverThread::UDPPacketReceiverThread() : lastPacket(std::chrono::steady_clock::now()) {}

// The flag is set before the wait, and the reader checks it at least once a second because its
// poll times out after 1000 ms.
UDPPacketReceiverThread::~UDPPacketReceiverThread() {
    shutdownRequested = true;
    worker::waitForTask(threadFuture, std::chrono::seconds(2), std::chrono::seconds(1), [this] {
        logLine(std::cerr, ": UDP receiver thread " + std::to_string(threadNumber) +
                               " has not yet shutdown - waiting more.");
    });
    // Only a socket whose thread never ran is still open here.
    worker::closeFd(sock);
}

// Any failure after the socket exists closes it before throwing, so a failed slot leaves no socket
// on the port.
void UDPPacketReceiverThread::setup(int threadNumber_, int coreNumber_, uint16_t port,
                                    UDPDispatchCallback dispatch) {
    threadNumber = threadNumber_;
    coreNumber = coreNumber_;
    recvDispatcher = std::move(dispatch);
    portNumber = port;
    setupCalled = true;

    sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) throw std::system_error(errno, std::generic_category(), "Socket creation failed");

    // A socket left open after a failed step would still take its share of
    // the port's datagrams, with nobody reading them.
    auto fail = [this](const char* what) {
        // errno is saved before the close, which could overwrite it.
        int err = errno;
        worker::closeFd(sock);
        throw std::system_error(err, std::generic_category(), what);
    };
    int on = 1;
    // Every slot must set this before bind, or the second socket on the port fails to bind.
    if (::setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
        fail("Socket setsockopt() for port reuse failed");
    // Without this option the control message the reader looks for never comes, and every datagram
    // would be skipped.
    if (::setsockopt(sock, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
        fail("Socket setsockopt() for IP_PKTINFO failed");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Bound to every local address, so the address a datagram was sent to is learned from each
    // datagram's control message.
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(port);
    if (::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0)
        fail("Port binding failed");

    try {
        // std::async with the default policy may run the task deferred, which is checked just
        // below.
        threadFuture = std::async([this] { return threadFunction(); });
    } catch (...) {
        worker::closeFd(sock);
        throw;
    }
    // Without a thread to run it the task was deferred and will never read.
    if (threadFuture.wait_for(std::chrono::seconds(0)) == std::future_status::deferred)
        worker::closeFd(sock);
}

int UDPPacketReceiverThread::threadFunction() {
    // Closes the socket whenever the reader returns, so a socket stays open after setup only if
    // its thread never ran.
    worker::FdCloser closer{sock};
    auto buffer = std::make_unique<unsigned char[]>(RECV_BUFFER_SIZE);
    auto control = std::make_unique<unsigned char[]>(CONTROL_BUFFER_SIZE);

    tid = static_cast<int>(::gettid());
    worker::nameThread("skelder U%03d", threadNumber);
    if (coreNumber != -1) {
        int err = worker::pinThread(coreNumber);
        if (err != 0) {
            // This warning carries no time stamp.
            writeWhole(std::cerr, "Unable to set UDP thread CPU affinity to core " +
                                      std::to_string(coreNumber) + ": " +
                                      std::generic_category().message(err) +
                                      ". Thread continuing to run with affinity unset.\n");
        } else {
            worker::nameThread("skelder UA%03d", coreNumber);
        }
    }

    sockaddr_storage source{};
    iovec segment{buffer.get(), RECV_READ_SIZE};
    msghdr msg{};
    msg.msg_name = &source;
    msg.msg_iov = &segment;
    msg.msg_iovlen = 1;
    msg.msg_control = control.get();
    msg.msg_flags = 0;
    pollfd waitFor{sock, POLLIN, 0};

    // The kernel shortens the name and control lengths to what it filled in.
    auto receive = [&] {
        msg.msg_namelen = sizeof source;
        msg.msg_controllen = CONTROL_BUFFER_SIZE;
        return ::recvmsg(sock, &msg, MSG_DONTWAIT);
    };

    while (!shutdownRequested) {
        waitFor.revents = 0;
        // A wake-up without POLLIN, such as an error, only loops back to the stop check and the
        // next wait.
        if (::poll(&waitFor, 1, 1000) <= 0 || !(waitFor.revents & POLLIN)) continue;
        // Drains every queued datagram without waiting. It stops at the first call that returns 0
        // or less, which includes an empty socket (EAGAIN) and an empty datagram, or once a stop
        // is requested.
        for (ssize_t len = receive(); len > 0 && !shutdownRequested; len = receive()) {
            // Only IPv4 sources are dispatched; others are neither dispatched nor counted.
            if (source.ss_family != AF_INET) continue;
            in_addr localAddr;
            bool found = false;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    in_pktinfo info;
                    // Copied out rather than read in place, so no alignment of the control data is
                    // assumed.
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    localAddr = info.ipi_spec_dst;
                    found = true;
                    break;
                }
            }
            if (!found) continue;

            // The counters and the last-packet time cover only datagrams that reach the
            // dispatcher.
            lastPacket = std::chrono::steady_clock::now();
            pktsIn += 1;
            bytesIn += static_cast<uint64_t>(len);
            auto* from = reinterpret_cast<sockaddr_in*>(&source);
            try {
                // The source port goes over in host byte order, and portNumber is the port this
                // slot bound.
                recvDispatcher(buffer.get(), len, &from->sin_addr, ntohs(from->sin_port),
                               &localAddr, portNumber);
            } catch (const std::exception& e) {
                // A dispatch failure is logged and the reader goes on; a thrown object that is not
                // a std::exception ends the reader instead.
                logLine(std::cerr,
                        std::string(": UDP packet dispatch function failed: ") + e.what());
            }
        }
    }
    return 0;
}

bool UDPPacketReceiverThread::healthCheck() {
    return worker::taskRunning(threadFuture);
}

std::string UDPPacketReceiverThread::status() {
    if (!threadFuture.valid()) return "";
    // The last-packet time is read first, so the elapsed time is never negative.
    auto last = lastPacket.load();
    auto now = std::chrono::steady_clock::now();
    return "UDP receiver thread " + std::to_string(threadNumber) + " (ID " +
           std::to_string(tid.load()) + ")" + (healthCheck() ? ": Healthy, " : ": NOT healthy, ") +
           std::to_string(pktsIn.load()) + " packets in, " + std::to_string(bytesIn.load()) +
           " bytes in, " + timeDiffString(now, last) + " since last packet.\n";
}

void UDPPacketReceiverThread::shutdown() {
    shutdownRequested = true;
}

UDPPacketReceiver::~UDPPacketReceiver() {
    shutdown();
}

// Checks the core count before touching any slot. If one slot's setup throws, the slots set up
// before it keep running, and each slot receives its own copy of dispatch.
void UDPPacketReceiver::setup(std::vector<int> cores, uint16_t port, UDPDispatchCallback dispatch) {
    if (debugLevel != 0)
        logLine(*debugStream, ": UDP receiver setting up on port " + std::to_string(port));
    if (cores.size() > threads.size())
        throw std::length_error("More UDP receiver threads requested than there are slots");
    portNumber = port;
    for (size_t i = 0; i < cores.size(); ++i)
        threads[i].setup(static_cast<int>(i), cores[i], port, dispatch);
}

bool UDPPacketReceiver::healthCheck() {
    return worker::allSetUpRunning(threads);
}

std::string UDPPacketReceiver::status() {
    std::string text = "UDP receiver threads for port number " + std::to_string(portNumber) + ":\n";
    for (auto& slot : threads) text += slot.status();
    return text + "\n";
}

void UDPPacketReceiver::shutdown() {
    worker::stopAll(threads);
}
