// The packet handler: per-endpoint TUN interface pairs and flow caches, the
// road from the load balancer into the ingress interface, the road from the
// interfaces back to the load balancer, and the periodic sweep.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "GenevePacket.h"
#include "InterfaceRetirement.h"
#include "PacketHeaderV4.h"
#include "PacketHeaderV6.h"
#include "TunInterface.h"
#include "UDPPacketReceiver.h"

constexpr uint16_t GENEVE_PORT = 6081;
constexpr int TUNNEL_MTU = 8500;
constexpr time_t FLOW_TIMEOUT_SECONDS = 350;

// Called with the ingress name, the egress name and the PAXU ID of a pair.
using HookCallback = std::function<void(std::string, std::string, unsigned long)>;

// What the handler remembers of one inner flow: where its datagrams came from
// and the GENEVE header they carried, so that return traffic goes back the
// same way.
struct FlowRecord {
    FlowRecord(GenevePacket& gp, in_addr* srcAddr, uint16_t srcPort, in_addr* dstAddr,
               uint16_t dstPort);

    in_addr srcAddr;  // the load balancer
    uint16_t srcPort;
    in_addr dstAddr;  // local address the datagram arrived on
    uint16_t dstPort;
    GenevePacket gp;
    // Unsigned and saturating: a long-lived flow must not overflow it.
    uint32_t seenCount;
    time_t lastSeen;
};

using FlowCacheV4 = std::unordered_map<PacketHeaderV4, FlowRecord>;
using FlowCacheV6 = std::unordered_map<PacketHeaderV6, FlowRecord>;

class GeneveHandler {
public:
    GeneveHandler(HookCallback createCallback, HookCallback destroyCallback, int destroyTimeout,
                  std::vector<int> udpCores, std::vector<int> tunCores);
    ~GeneveHandler();
    GeneveHandler(const GeneveHandler&) = delete;
    GeneveHandler& operator=(const GeneveHandler&) = delete;

    // The road of one datagram from the load balancer (runs on receiver threads).
    void udpReceiverCallback(unsigned char* pkt, ssize_t pktLen, in_addr* srcAddr, uint16_t srcPort,
                             in_addr* dstAddr, uint16_t dstPort);

    // The flow caches of one endpoint. They are removed, with their locks,
    // only once no pair of the endpoint is left and every interface that was
    // given them has been destroyed (its readers have ended), and
    // unordered_map keeps element addresses stable, so the TUN readers of a
    // pair hold these pointers and never need `tunnelLock` to find them. A
    // receiver finds them, and uses them, under `tunnelLock` held shared.
    struct EndpointFlows {
        std::shared_mutex* v4Lock;
        FlowCacheV4* v4;
        std::shared_mutex* v6Lock;
        FlowCacheV6* v6;
    };

    // The road of one packet that the stack sent out of an interface of the
    // pair of `paxuId` (runs on TUN reader threads).
    void tunReceiverCallback(unsigned long paxuId, const EndpointFlows& flows, unsigned char* pkt,
                             ssize_t len);

    // The sweep: recomputes `healthy`, removes idle pairs, purges stale flows
    // and returns the status text. Main thread only.
    std::string check();

    // Throws std::system_error (EMFILE) unless the descriptors that one more
    // pair needs, and those the pairs already made may still open, fit under
    // the soft descriptor limit beside the rest of the program's. Under
    // `tunnelLock` held exclusively; called by each creation.
    void needRoomForPair();

    // Members are open to the main loop and to tests; each is guarded as noted.
    bool healthy = true;  // main thread only
    std::shared_mutex tunnelLock;
    std::unordered_map<uint64_t, std::unique_ptr<TunInterface>> tunnelIn;   // tunnelLock
    int sendingSock = -1;                                                   // set once
    std::unordered_map<uint64_t, std::unique_ptr<TunInterface>> tunnelOut;  // tunnelLock
    // Entries of these four tables are added and removed under tunnelLock
    // (exclusive): removed by a failed creation that added them before any
    // interface was given them, and by the sweep once no interface of the
    // endpoint is left; each cache's content is guarded by its own lock.
    std::unordered_map<uint64_t, std::unique_ptr<std::shared_mutex>> flowCacheV4Locks;
    std::unordered_map<uint64_t, FlowCacheV4> flowCacheV4;
    std::unordered_map<uint64_t, std::unique_ptr<std::shared_mutex>> flowCacheV6Locks;
    std::unordered_map<uint64_t, FlowCacheV6> flowCacheV6;
    UDPPacketReceiver udpRcvr;
    HookCallback createCallback;
    HookCallback destroyCallback;
    int destroyTimeout;
    std::vector<int> tunCores;

private:
    // Marks the create hook of a pair as running from the moment the pair
    // enters the tables until the hook has returned.
    class CreateHookMark;
    struct PairNames {
        uint64_t paxuId;
        std::string in, out;
    };

    // Makes the pair of `paxuId` unless another thread did; false when the
    // interfaces could not be made or the handler is shutting down.
    bool createPair(uint64_t paxuId);
    // Adds the endpoint's flow caches and their locks where they are
    // missing; true when it added them (they were not left by an earlier
    // pair). Under `tunnelLock` held exclusively.
    bool addEndpointCaches(uint64_t paxuId);
    void removeEndpointCaches(uint64_t paxuId);
    // Ties to a new interface of `paxuId`, until it has been destroyed, the
    // `descriptors` that it holds or may open and its use of the endpoint's
    // caches. Under `tunnelLock` held exclusively.
    void tieToEndpoint(TunInterface& iface, uint64_t paxuId, size_t descriptors);
    // Removes the caches of the endpoints that no interface uses any more and
    // that have no pair. Main thread only.
    void dropUnusedCaches();
    // After a failed creation: the endpoint waits before its next try, and
    // an ingress device that the try made is marked as leaving.
    void pauseCreation(uint64_t paxuId, bool ingressMade);
    // Under `pairStateMutex`.
    void dropEndedPauses(std::chrono::steady_clock::time_point now);
    bool createHookRunning(uint64_t paxuId);
    // True while the endpoint waits for its next try after a failed creation.
    bool creationPaused(uint64_t paxuId);
    bool devicesLeaving(uint64_t paxuId);
    // Destroys interfaces that `paxuId` no longer uses; returns, and clears
    // its mark in `leavingDevices`, once their devices have left the system.
    void retireDevices(uint64_t paxuId, std::vector<std::unique_ptr<TunInterface>> interfaces);
    // Runs the destroy hooks of the pairs: at once for those whose create
    // hook has returned, and for the others each as its create hook returns.
    void runDestroyHooks(std::vector<PairNames> pairs);
    // Runs the destroy hook of an idle pair and removes the pair; false, and
    // nothing done, when the pair has read a packet since `cutoff`.
    bool removeIdlePair(uint64_t paxuId, std::chrono::steady_clock::time_point cutoff);
    // None when the endpoint has no caches (any more).
    std::optional<EndpointFlows> endpointFlows(uint64_t paxuId);
    // Runs the destroy hook of every pair, stops every thread and removes
    // every interface.
    void teardown();

    // Set under `tunnelLock` held exclusively when the shutdown begins; from
    // then on no pair is made.
    bool closing = false;
    // Taken after `tunnelLock` when both are held; guards the sets below.
    std::mutex pairStateMutex;
    std::condition_variable pairStateChanged;
    // A pair whose create hook still runs is neither idle nor given its
    // destroy hook: the hook may still be setting up what the destroy hook
    // takes down.
    std::unordered_set<uint64_t> createHooksRunning;
    // PAXU IDs whose removed pair's devices, or whose failed creation's
    // ingress device, are still in the system; no pair of such an ID is made
    // meanwhile, so that a new pair makes new devices instead of joining the
    // old ones. Added to under `tunnelLock` held exclusively.
    std::unordered_set<uint64_t> leavingDevices;
    // When an endpoint whose creation failed may try again; its datagrams
    // are dropped until then.
    std::unordered_map<uint64_t, std::chrono::steady_clock::time_point> creationRetry;
    // When the failed creations' ended pauses are next cleared out.
    std::chrono::steady_clock::time_point nextPausePurge{};
    // The lines about failed creations.
    PacedReport creationFailures;
    // Receiver threads, each of which may write into every pair. Set once.
    size_t receiverCount = 0;
    // The descriptors that the interfaces not yet destroyed hold, with the
    // writer queues that the receivers may still open into them.
    std::atomic<size_t> pairDescriptors{0};
    // The descriptors the rest of the program holds: those open when the
    // handler was made and the receivers' sockets. Set once.
    size_t otherDescriptors = 0;
    // Under `pairStateMutex`: per endpoint, its interfaces not yet destroyed,
    // which use its caches; and the endpoints whose last such interface has
    // gone since the last sweep.
    std::unordered_map<uint64_t, size_t> cacheUsers;
    std::unordered_set<uint64_t> cachesUnused;
    // Last, so that it goes first: its threads may still be destroying
    // interfaces whose readers call into this handler.
    Retirements retirements;
};
