// Pool of UDP receiver threads on one port. Every thread owns a socket bound
// to the port with SO_REUSEPORT, so the kernel spreads the datagrams over
// them; each datagram is handed, in place, to the dispatch callback on the
// thread that read it, together with the local address it was sent to.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "utils.h"

// Arguments: payload, its length (at least 1), source address (network order),
// source port (host order), local address the datagram arrived at (network
// order), the pool's port (host order). The pointers are valid during the call
// only.
using UDPDispatchCallback =
    std::function<void(unsigned char*, ssize_t, in_addr*, uint16_t, in_addr*, uint16_t)>;

// One receiver slot. Aligned to its own cache lines so that the counters one
// thread writes for every datagram never share a line with its neighbour's.
class alignas(64) UDPPacketReceiverThread {
public:
    UDPPacketReceiverThread();
    ~UDPPacketReceiverThread();
    UDPPacketReceiverThread(const UDPPacketReceiverThread&) = delete;
    UDPPacketReceiverThread& operator=(const UDPPacketReceiverThread&) = delete;

    // Opens and binds the slot's socket and starts its thread; throws
    // std::system_error when a step fails (the socket is closed again then).
    void setup(int threadNumber, int coreNumber, uint16_t port, UDPDispatchCallback dispatch);
    int threadFunction();
    bool healthCheck();
    std::string status();
    void shutdown();

    bool setupCalled = false;
    // Owned by the slot until its thread starts, then by the thread, which
    // closes it when it ends so that a stopped receiver takes no more of the
    // port's datagrams.
    int sock = -1;
    uint16_t portNumber = 0;
    int threadNumber = 0;
    int coreNumber = 0;
    std::atomic<bool> shutdownRequested{false};
    std::atomic<int> tid{0};
    std::future<int> threadFuture;
    UDPDispatchCallback recvDispatcher;
    std::atomic<std::chrono::steady_clock::time_point> lastPacket;
    std::atomic<uint64_t> pktsIn{0};
    std::atomic<uint64_t> bytesIn{0};
};

class UDPPacketReceiver {
public:
    UDPPacketReceiver() = default;
    ~UDPPacketReceiver();
    UDPPacketReceiver(const UDPPacketReceiver&) = delete;
    UDPPacketReceiver& operator=(const UDPPacketReceiver&) = delete;

    // Starts one receiver per element of `cores` (a CPU number or -1). The
    // first slot that fails throws; the slots started before it keep running.
    void setup(std::vector<int> cores, uint16_t port, UDPDispatchCallback dispatch);
    bool healthCheck();
    std::string status();
    // Asks every receiver to stop and returns once none runs any more.
    void shutdown();

    uint16_t portNumber = 0;
    std::array<UDPPacketReceiverThread, MAX_THREADS> threads;
};
