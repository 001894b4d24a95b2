#include "GeneveHandler.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "utils.h"

namespace {

// The largest GENEVE header: 8 fixed bytes and 63 words of options.
constexpr size_t MAX_GENEVE_HEADER = 260;
// The most one TUN read hands to the road.
constexpr size_t MAX_TUN_PACKET = 65534;

std::string hexId(uint64_t paxuId) {
    return stringFormat("%" PRIx64, paxuId);
}

std::string headerText(const GenevePacket& gp) {
    std::ostringstream text;
    text << gp;
    return text.str();
}

std::string ipText(const in_addr& addr) {
    char buffer[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &addr, buffer, sizeof buffer);
    return buffer;
}

// Threads that destroy the interfaces at shutdown.
constexpr size_t TEARDOWN_WORKERS = 32;
// How long an endpoint whose pair could not be made waits before its next
// try. What makes a creation fail (descriptors run out, a name held by
// another device) rarely passes within a datagram's time, and every try
// holds every receiver back while it holds the pair table's lock.
constexpr auto CREATION_RETRY_PAUSE = std::chrono::seconds(1);

// Room kept under the descriptor limit, beyond what the pairs are counted
// for, for what the rest of the program opens while it runs: a health
// client's connection, the socket with which a retirement looks its devices
// up (the sweep's, and one per receiver giving up a failed creation), a
// hook's start, a file that the C library opens for itself.
constexpr size_t DESCRIPTOR_MARGIN = 32;

// How many descriptors the process has open; when /proc cannot be read, the
// lowest free one, below which all are taken.
size_t openDescriptors(int any) {
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        size_t count = 0;
        for (dirent* entry; (entry = ::readdir(dir)) != nullptr;) count += entry->d_name[0] != '.';
        ::closedir(dir);
        return count - 1;  // the listing's own
    }
    const int lowest = ::fcntl(any, F_DUPFD_CLOEXEC, 0);
    if (lowest >= 0) {
        ::close(lowest);
        return static_cast<size_t>(lowest);
    }
    rlimit limit;
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return static_cast<size_t>(limit.rlim_cur);
}

// Records one datagram of a flow: adds, replaces or refreshes its entry.
template <class Key>
void recordFlow(const char* family, std::shared_mutex& lock,
                std::unordered_map<Key, FlowRecord>& cache, Key& key, GenevePacket& gp,
                in_addr* srcAddr, uint16_t srcPort, in_addr* dstAddr, uint16_t dstPort) {
    enum { ADDED, REPLACED, REFRESHED } outcome;
    uint32_t seen = 0;
    {
        std::unique_lock guard(lock);
        // One lookup, so one hash of the key, whatever the outcome; the record
        // is built only when the flow is new.
        auto [it, added] = cache.try_emplace(key, gp, srcAddr, srcPort, dstAddr, dstPort);
        if (added) {
            outcome = ADDED;
        } else if (it->second.gp.header != gp.header) {
            // The entry takes this datagram's key too, so re-seat the node
            // rather than only overwriting its value.
            auto node = cache.extract(it);
            node.key() = key;
            node.mapped() = FlowRecord(gp, srcAddr, srcPort, dstAddr, dstPort);
            cache.insert(std::move(node));
            outcome = REPLACED;
        } else {
            FlowRecord& record = it->second;
            if (record.seenCount != UINT32_MAX) ++record.seenCount;
            record.lastSeen = ::time(nullptr);
            seen = record.seenCount;
            outcome = REFRESHED;
        }
    }
    if (debugLevel == 0) return;
    std::string text = std::string(": QUARN : ") + family + " flow " + key.text();
    switch (outcome) {
        case ADDED:
            text += " added:" + headerText(gp);
            break;
        case REPLACED:
            text += " replaced:" + headerText(gp);
            break;
        case REFRESHED:
            text += " exists. Seen " + std::to_string(seen) + " times.";
            break;
    }
    logLine(*debugStream, text);
}

// Looks the flow of a packet up and, when the load balancer sent it, returns
// the packet to the load balancer behind the flow's GENEVE header.
template <class Key>
void forwardFlow(int sock, std::shared_mutex& lock, std::unordered_map<Key, FlowRecord>& cache,
                 Key& key, const unsigned char* pkt, size_t len) {
    unsigned char payload[MAX_GENEVE_HEADER + MAX_TUN_PACKET];
    size_t headerLen = 0;
    in_addr_t to = 0;
    uint16_t fromPort = 0, toPort = 0;
    bool found = false;
    std::optional<GenevePacket> gp;  // copied only for the debug line
    {
        std::shared_lock guard(lock);
        auto it = cache.find(key);
        if (it != cache.end()) {
            const FlowRecord& record = it->second;
            headerLen = record.gp.header.size();
            if (headerLen <= MAX_GENEVE_HEADER)
                std::memcpy(payload, record.gp.header.data(), headerLen);
            to = record.srcAddr.s_addr;
            fromPort = record.srcPort;
            toPort = record.dstPort;
            if (debugLevel != 0) gp = record.gp;
            found = true;
        }
    }
    if (!found) {
        if (debugLevel != 0)
            logLine(*debugStream, ": Tun : Flow " + key.text() +
                                      " has not been seen coming in from QUARN - dropping.  "
                                      "(Remember - QUARN is for inline inspection only - you "
                                      "cannot source new flows from this device into it.)");
        return;
    }
    if (debugLevel != 0)
        logLine(*debugStream, ": Tun : Flow " + key.text() +
                                  " recognized - forwarding to QUARN with header " +
                                  headerText(*gp));
    if (headerLen > MAX_GENEVE_HEADER || len > MAX_TUN_PACKET) return;
    std::memcpy(payload + headerLen, pkt, len);
    sendUdp(sock, fromPort, to, toPort, payload, static_cast<ssize_t>(headerLen + len));
}

// Purges the stale entries of one flow cache and describes it.
template <class Cache>
void sweepCache(const char* family, uint64_t paxuId, std::shared_mutex& lock, Cache& cache,
                time_t expiry, std::string& text) {
    size_t kept = 0, purged = 0;
    {
        std::unique_lock guard(lock);
        for (auto it = cache.begin(); it != cache.end();) {
            if (it->second.lastSeen < expiry) {
                it = cache.erase(it);
                ++purged;
            } else {
                ++it;
                ++kept;
            }
        }
        if (debugLevel > 0) {
            text += std::string("  ") + family + " flow cache " + std::to_string(paxuId) +
                    " is size " + std::to_string(cache.size()) + ", bucket count " +
                    std::to_string(cache.bucket_count()) + ", load factor " +
                    stringFormat("%f", static_cast<double>(cache.load_factor())) + "\n";
            std::map<size_t, int> histogram;
            for (size_t bucket = 0; bucket < cache.bucket_count(); ++bucket)
                ++histogram[cache.bucket_size(bucket)];
            for (const auto& [size, buckets] : histogram)
                text += "   There are " + std::to_string(buckets) + " buckets with " +
                        std::to_string(size) + " elements.\n";
        }
    }
    text += std::string(family) + " flow cache now contains " + std::to_string(kept) +
            " records - " + std::to_string(purged) + " were just purged.\n";
}

}  // namespace

FlowRecord::FlowRecord(GenevePacket& gp, in_addr* srcAddr, uint16_t srcPort, in_addr* dstAddr,
                       uint16_t dstPort)
    : srcAddr(*srcAddr),
      srcPort(srcPort),
      dstAddr(*dstAddr),
      dstPort(dstPort),
      gp(gp),
      seenCount(1),
      lastSeen(::time(nullptr)) {}

GeneveHandler::GeneveHandler(HookCallback createCallback, HookCallback destroyCallback,
                             int destroyTimeout, std::vector<int> udpCores,
                             std::vector<int> tunCores)
    : createCallback(std::move(createCallback)),
      destroyCallback(std::move(destroyCallback)),
      destroyTimeout(destroyTimeout),
      tunCores(std::move(tunCores)),
      receiverCount(udpCores.size()) {
    sendingSock = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (sendingSock == -1)
        throw std::runtime_error("Unable to allocate a socket for sending UDP traffic.");
    otherDescriptors = openDescriptors(sendingSock) + receiverCount;
    try {
        udpRcvr.setup(udpCores, GENEVE_PORT,
                      [this](unsigned char* pkt, ssize_t len, in_addr* srcAddr, uint16_t srcPort,
                             in_addr* dstAddr, uint16_t dstPort) {
                          udpReceiverCallback(pkt, len, srcAddr, srcPort, dstAddr, dstPort);
                      });
    } catch (...) {
        // Receivers that did start may already have made pairs that use this
        // object: take everything down before the members go.
        teardown();
        ::close(sendingSock);
        throw;
    }
}

GeneveHandler::~GeneveHandler() {
    teardown();
    // No reader runs any more, so nothing sends on it.
    ::close(sendingSock);
}

class GeneveHandler::CreateHookMark {
public:
    CreateHookMark(GeneveHandler& handler, uint64_t paxuId) : handler_(handler), paxuId_(paxuId) {
        std::lock_guard guard(handler_.pairStateMutex);
        handler_.createHooksRunning.insert(paxuId_);
    }
    ~CreateHookMark() {
        {
            std::lock_guard guard(handler_.pairStateMutex);
            handler_.createHooksRunning.erase(paxuId_);
        }
        handler_.pairStateChanged.notify_all();
    }
    CreateHookMark(const CreateHookMark&) = delete;
    CreateHookMark& operator=(const CreateHookMark&) = delete;

private:
    GeneveHandler& handler_;
    uint64_t paxuId_;
};

bool GeneveHandler::devicesLeaving(uint64_t paxuId) {
    std::lock_guard guard(pairStateMutex);
    return leavingDevices.count(paxuId) != 0;
}

void GeneveHandler::retireDevices(uint64_t paxuId,
                                  std::vector<std::unique_ptr<TunInterface>> interfaces) {
    retirements.retire(std::move(interfaces));
    std::lock_guard guard(pairStateMutex);
    leavingDevices.erase(paxuId);
}

bool GeneveHandler::creationPaused(uint64_t paxuId) {
    std::lock_guard guard(pairStateMutex);
    auto it = creationRetry.find(paxuId);
    if (it == creationRetry.end()) return false;
    if (std::chrono::steady_clock::now() < it->second) return true;
    creationRetry.erase(it);
    return false;
}

bool GeneveHandler::createHookRunning(uint64_t paxuId) {
    std::lock_guard guard(pairStateMutex);
    return createHooksRunning.count(paxuId) != 0;
}

void GeneveHandler::runDestroyHooks(std::vector<PairNames> pairs) {
    // A create hook that hangs must not keep the other pairs from their
    // destroy hooks.
    std::vector<PairNames> waiting;
    for (PairNames& pair : pairs) {
        if (createHookRunning(pair.paxuId))
            waiting.push_back(std::move(pair));
        else
            destroyCallback(pair.in, pair.out, pair.paxuId);
    }
    while (!waiting.empty()) {
        std::vector<PairNames>::iterator ready;
        {
            std::unique_lock guard(pairStateMutex);
            pairStateChanged.wait(guard, [&] {
                ready = std::find_if(waiting.begin(), waiting.end(), [&](const PairNames& pair) {
                    return createHooksRunning.count(pair.paxuId) == 0;
                });
                return ready != waiting.end();
            });
        }
        const PairNames pair = std::move(*ready);
        waiting.erase(ready);
        destroyCallback(pair.in, pair.out, pair.paxuId);
    }
}

void GeneveHandler::teardown() {
    std::vector<PairNames> pairs;
    {
        // From here on no pair is made, so every pair that exists is in
        // this list and gets its destroy hook.
        std::unique_lock guard(tunnelLock);
        closing = true;
        for (const auto& [paxuId, in] : tunnelIn)
            pairs.push_back({paxuId, in->devname, tunnelOut.find(paxuId)->second->devname});
    }
    runDestroyHooks(std::move(pairs));

    // Every thread is asked to stop before any is waited for.
    for (auto& slot : udpRcvr.threads) slot.shutdown();
    {
        std::shared_lock guard(tunnelLock);
        for (auto& [paxuId, iface] : tunnelIn) requestStop(*iface);
        for (auto& [paxuId, iface] : tunnelOut) requestStop(*iface);
    }
    udpRcvr.shutdown();
    // No receiver runs now, so nothing uses the tables any more.
    retirements.finishAll();
    std::vector<std::unique_ptr<TunInterface>> interfaces;
    for (auto& [paxuId, iface] : tunnelIn) interfaces.push_back(std::move(iface));
    for (auto& [paxuId, iface] : tunnelOut) interfaces.push_back(std::move(iface));
    destroyInterfaces(interfaces, TEARDOWN_WORKERS);
    tunnelIn.clear();
    tunnelOut.clear();
}

bool GeneveHandler::addEndpointCaches(uint64_t paxuId) {
    const bool added = flowCacheV4Locks.find(paxuId) == flowCacheV4Locks.end();
    // Each table on its own: an allocation that failed half way leaves the
    // rest to the next try.
    if (added) flowCacheV4Locks.emplace(paxuId, std::make_unique<std::shared_mutex>());
    flowCacheV4.try_emplace(paxuId);
    if (flowCacheV6Locks.find(paxuId) == flowCacheV6Locks.end())
        flowCacheV6Locks.emplace(paxuId, std::make_unique<std::shared_mutex>());
    flowCacheV6.try_emplace(paxuId);
    return added;
}

void GeneveHandler::removeEndpointCaches(uint64_t paxuId) {
    flowCacheV4.erase(paxuId);
    flowCacheV4Locks.erase(paxuId);
    flowCacheV6.erase(paxuId);
    flowCacheV6Locks.erase(paxuId);
}

void GeneveHandler::needRoomForPair() {
    // Counted, not tried: trying would duplicate every descriptor that the
    // pairs made before may still open, thousands with thousands of pairs,
    // while every receiver waits for the lock. Read anew each time, since
    // the limit may be lowered while the program runs.
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
    const size_t pair = 2 * (tunCores.size() + 1) + receiverCount;
    if (otherDescriptors + DESCRIPTOR_MARGIN + pairDescriptors.load() + pair > limit.rlim_cur)
        throw std::system_error(EMFILE, std::generic_category(), "Too few descriptors for a pair");
}

void GeneveHandler::tieToEndpoint(TunInterface& iface, uint64_t paxuId, size_t descriptors) {
    {
        std::lock_guard state(pairStateMutex);
        ++cacheUsers[paxuId];
    }
    pairDescriptors += descriptors;
    // Let go on whichever thread destroys the interface, once its readers
    // have ended and its queues are closed.
    iface.holdUntilDestroyed(std::shared_ptr<void>(nullptr, [this, paxuId, descriptors](void*) {
        pairDescriptors -= descriptors;
        std::lock_guard state(pairStateMutex);
        auto users = cacheUsers.find(paxuId);
        if (--users->second == 0) {
            cacheUsers.erase(users);
            cachesUnused.insert(paxuId);
        }
    }));
}

void GeneveHandler::dropUnusedCaches() {
    std::vector<uint64_t> unused;
    {
        std::lock_guard state(pairStateMutex);
        unused.assign(cachesUnused.begin(), cachesUnused.end());
        cachesUnused.clear();
    }
    if (unused.empty()) return;
    // Taken out under the lock and freed after it: the caches of an endpoint
    // that had a million flows take a while to free.
    std::vector<decltype(flowCacheV4)::node_type> v4;
    std::vector<decltype(flowCacheV6)::node_type> v6;
    std::vector<decltype(flowCacheV4Locks)::node_type> locks;
    v4.reserve(unused.size());
    v6.reserve(unused.size());
    locks.reserve(2 * unused.size());
    std::unique_lock guard(tunnelLock);
    std::lock_guard state(pairStateMutex);
    for (uint64_t paxuId : unused) {
        // Made again since: its new interfaces use them.
        if (tunnelIn.count(paxuId) != 0 || cacheUsers.count(paxuId) != 0) continue;
        v4.push_back(flowCacheV4.extract(paxuId));
        v6.push_back(flowCacheV6.extract(paxuId));
        locks.push_back(flowCacheV4Locks.extract(paxuId));
        locks.push_back(flowCacheV6Locks.extract(paxuId));
    }
}

void GeneveHandler::pauseCreation(uint64_t paxuId, bool ingressMade) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard state(pairStateMutex);
    if (ingressMade) leavingDevices.insert(paxuId);
    // A stream of endpoints that never come back must not fill the table
    // between two sweeps.
    if (now >= nextPausePurge) {
        dropEndedPauses(now);
        nextPausePurge = now + CREATION_RETRY_PAUSE;
    }
    creationRetry[paxuId] = now + CREATION_RETRY_PAUSE;
}

void GeneveHandler::dropEndedPauses(std::chrono::steady_clock::time_point now) {
    std::erase_if(creationRetry, [&](const auto& entry) { return entry.second <= now; });
}

std::optional<GeneveHandler::EndpointFlows> GeneveHandler::endpointFlows(uint64_t paxuId) {
    auto v4Lock = flowCacheV4Locks.find(paxuId);
    auto v4 = flowCacheV4.find(paxuId);
    auto v6Lock = flowCacheV6Locks.find(paxuId);
    auto v6 = flowCacheV6.find(paxuId);
    if (v4Lock == flowCacheV4Locks.end() || v4 == flowCacheV4.end() ||
        v6Lock == flowCacheV6Locks.end() || v6 == flowCacheV6.end())
        return std::nullopt;
    return EndpointFlows{v4Lock->second.get(), &v4->second, v6Lock->second.get(), &v6->second};
}

bool GeneveHandler::createPair(uint64_t paxuId) {
    const std::string digits = toBase60(paxuId);
    const std::string inName = "tni-" + digits;
    const std::string outName = "tno-" + digits;

    // Datagrams of an endpoint whose creation failed a moment ago are
    // dropped without taking the pair table's lock.
    if (creationPaused(paxuId)) return false;
    // Declared before the lock so that an interface given up below is
    // destroyed after the lock has gone: deleting a device takes the kernel
    // a while.
    std::unique_ptr<TunInterface> ingress, egress;
    std::optional<CreateHookMark> hookRunning;
    std::unique_lock guard(tunnelLock);
    if (tunnelIn.find(paxuId) != tunnelIn.end()) return true;
    // A pair made while the endpoint's old devices are still in the system
    // would join them; its datagrams are dropped for the few milliseconds
    // until they are gone, rather than hold up their receivers. Asked again
    // under the lock: another receiver may have failed meanwhile.
    if (closing || devicesLeaving(paxuId) || creationPaused(paxuId)) return false;

    const bool cachesAdded = addEndpointCaches(paxuId);
    const EndpointFlows flows = *endpointFlows(paxuId);
    auto dispatch = [this, paxuId, flows](unsigned char* pkt, ssize_t len) {
        tunReceiverCallback(paxuId, flows, pkt, len);
    };
    try {
        // Each interface: its readers' queues and its routing socket; the
        // ingress also a writer queue for every receiver, since the load
        // balancer spreads an endpoint's flows over source ports and so over
        // the receivers. Those are counted, not opened: a pair whose
        // endpoint uses one flow never needs the others, and each open
        // queue costs two requests under the kernel's configuration lock.
        needRoomForPair();
        ingress = std::make_unique<TunInterface>(inName, TUNNEL_MTU, tunCores, dispatch);
        tieToEndpoint(*ingress, paxuId, tunCores.size() + 1 + receiverCount);
        egress = std::make_unique<TunInterface>(outName, TUNNEL_MTU, tunCores, dispatch);
        tieToEndpoint(*egress, paxuId, tunCores.size() + 1);
    } catch (const std::exception& e) {
        // Marked before the lock goes, so that no other attempt joins the
        // ingress device while it goes, and none comes before the pause is
        // over.
        pauseCreation(paxuId, ingress != nullptr);
        // Endpoints that never come back would otherwise keep their caches
        // for good. The readers of an ingress interface that was made hold
        // them until it is destroyed, so then they stay.
        if (cachesAdded && !ingress) removeEndpointCaches(paxuId);
        guard.unlock();
        // Once a second, not once an endpoint: a stream of new endpoints
        // while the descriptors are short would flood the log.
        if (const uint64_t failed = creationFailures.count())
            logLine(std::cerr, std::string(": QUARN : Tunnel creation failed: ") + e.what() + " (" +
                                   std::to_string(failed) +
                                   (failed == 1 ? " endpoint" : " endpoints") +
                                   " since the last such line)");
        if (ingress) {
            std::vector<std::unique_ptr<TunInterface>> leaving;
            leaving.push_back(std::move(ingress));
            retireDevices(paxuId, std::move(leaving));
        }
        return false;
    }
    // Marked before the pair becomes visible, so that no sweep or shutdown
    // sees the pair without its mark.
    hookRunning.emplace(*this, paxuId);
    // The pair goes into the tables whole or not at all.
    auto inSlot = tunnelIn.emplace(paxuId, nullptr).first;
    try {
        tunnelOut.emplace(paxuId, std::move(egress));
    } catch (...) {
        tunnelIn.erase(inSlot);
        throw;
    }
    inSlot->second = std::move(ingress);
    guard.unlock();

    if (debugLevel != 0)
        logLine(*debugStream, ": QUARN : New PAXU ID " + hexId(paxuId) +
                                  " detected.  New tunnel interfaces " + inName + " and " +
                                  outName + " created.");
    createCallback(inName, outName, paxuId);
    return true;
}

void GeneveHandler::udpReceiverCallback(unsigned char* pkt, ssize_t pktLen, in_addr* srcAddr,
                                        uint16_t srcPort, in_addr* dstAddr, uint16_t dstPort) {
    if (debugLevel != 0)
        logLine(*debugStream, ": QUARN : Received a packet of " + std::to_string(pktLen) +
                                  " bytes from " + ipText(*srcAddr) + " port " +
                                  std::to_string(srcPort) + " sent to " + ipText(*dstAddr) +
                                  " port " + std::to_string(dstPort));
    if (debugLevel >= 2)
        hexDump(*hexStream, pkt, static_cast<size_t>(pktLen), true,
                timestamp() + ": QUARN Packet: ");
    try {
        // One parser per receiver thread: its vectors keep their storage, so
        // the road allocates nothing per datagram in steady state.
        thread_local GenevePacket gp;
        gp.parse(pkt, pktLen);
        if (gp.status != GP_STATUS_OK) {
            if (debugLevel != 0) logLine(*debugStream, ": QUARN : Geneve Header not OK");
            return;
        }
        const uint64_t paxuId = gp.paxuId;

        bool known;
        {
            std::shared_lock guard(tunnelLock);
            known = tunnelIn.find(paxuId) != tunnelIn.end();
        }
        if (!known && !createPair(paxuId)) return;

        // Anything up to the size of a bare IPv4 header carries no flow.
        if (pktLen - gp.headerLen <= 20) return;
        unsigned char* inner = pkt + gp.headerLen;
        const size_t innerLen = static_cast<size_t>(pktLen - gp.headerLen);

        const int version = inner[0] >> 4;
        std::optional<PacketHeaderV4> v4Key;
        std::optional<PacketHeaderV6> v6Key;
        if (version == 4) {
            v4Key.emplace(inner, innerLen);
        } else if (version == 6) {
            v6Key.emplace(inner, innerLen);
        } else {
            if (debugLevel != 0)
                logLine(*debugStream, ": QUARN : Got a strange IP protocol version - " +
                                          std::to_string(version) + " at offset " +
                                          std::to_string(gp.headerLen) + ". Dropping packet.");
            return;
        }

        // Held from the look-up to the write: once the pair has gone, its
        // caches go too as soon as its readers have ended.
        std::shared_lock guard(tunnelLock);
        auto pair = tunnelIn.find(paxuId);
        // Removed since it was looked up: the endpoint's next datagram makes
        // it anew.
        if (pair == tunnelIn.end()) return;
        const std::optional<EndpointFlows> flows = endpointFlows(paxuId);
        if (!flows) return;
        if (v4Key)
            recordFlow("IPv4", *flows->v4Lock, *flows->v4, *v4Key, gp, srcAddr, srcPort, dstAddr,
                       dstPort);
        else
            recordFlow("IPv6", *flows->v6Lock, *flows->v6, *v6Key, gp, srcAddr, srcPort, dstAddr,
                       dstPort);
        pair->second->writePacket(inner, innerLen);
    } catch (const std::invalid_argument& e) {
        if (debugLevel != 0)
            logLine(*debugStream,
                    std::string(": QUARN : Packet processor has a malformed packet: ") + e.what());
    }
}

void GeneveHandler::tunReceiverCallback(unsigned long paxuId, const EndpointFlows& flows,
                                        unsigned char* pkt, ssize_t len) {
    if (debugLevel != 0)
        logLine(*debugStream, ": Tun : Received a packet of " + std::to_string(len) +
                                  " bytes for PAXU Id:" + hexId(paxuId));
    if (debugLevel >= 2)
        hexDump(*hexStream, pkt, static_cast<size_t>(len), true, timestamp() + ": Tun Packet: ");
    if (len <= 19) {
        if (debugLevel != 0)
            logLine(*debugStream,
                    ": Tun : Packet is not long enough to have an IP header, ignoring.");
        return;
    }
    const size_t length = static_cast<size_t>(len);
    try {
        const int version = pkt[0] >> 4;
        if (version == 4) {
            PacketHeaderV4 key(pkt, length);
            forwardFlow(sendingSock, *flows.v4Lock, *flows.v4, key, pkt, length);
        } else if (version == 6) {
            PacketHeaderV6 key(pkt, length);
            forwardFlow(sendingSock, *flows.v6Lock, *flows.v6, key, pkt, length);
        } else if (debugLevel != 0) {
            logLine(*debugStream, ": Tun : Received a packet that wasn't IPv4 or IPv6. Ignoring.");
        }
    } catch (const std::invalid_argument& e) {
        if (debugLevel != 0)
            logLine(*debugStream,
                    std::string(": Tun : Packet processor has a malformed packet: ") + e.what());
    }
}

bool GeneveHandler::removeIdlePair(uint64_t paxuId, std::chrono::steady_clock::time_point cutoff) {
    std::string inName, outName;
    {
        std::shared_lock guard(tunnelLock);
        TunInterface& in = *tunnelIn.find(paxuId)->second;
        TunInterface& out = *tunnelOut.find(paxuId)->second;
        // The pair went on forwarding while the hooks of the pairs before it
        // ran; its endpoint may be back.
        if (in.lastPacketTime() >= cutoff || out.lastPacketTime() >= cutoff) return false;
        inName = in.devname;
        outName = out.devname;
    }
    destroyCallback(inName, outName, paxuId);
    std::vector<std::unique_ptr<TunInterface>> leaving;
    {
        std::unique_lock guard(tunnelLock);
        auto in = tunnelIn.find(paxuId);
        auto out = tunnelOut.find(paxuId);
        leaving.push_back(std::move(in->second));
        leaving.push_back(std::move(out->second));
        tunnelIn.erase(in);
        tunnelOut.erase(out);
        std::lock_guard state(pairStateMutex);
        leavingDevices.insert(paxuId);
    }
    // The devices are gone before the next hook runs, so that a datagram of
    // this endpoint that comes during a later hook makes new ones.
    retireDevices(paxuId, std::move(leaving));
    return true;
}

std::string GeneveHandler::check() {
    if (debugLevel != 0) logLine(*debugStream, ": GeneveHandler check running");
    std::string text;
    struct Idle {
        uint64_t paxuId;
        size_t noticeAt, noticeLength;
        std::string kept;  // the line that stands for the notice if the pair stays
    };
    std::vector<Idle> idle;
    const auto cutoff = std::chrono::steady_clock::now() - std::chrono::seconds(destroyTimeout);
    healthy = udpRcvr.healthCheck();
    text += udpRcvr.status();
    const time_t expiry = ::time(nullptr) - FLOW_TIMEOUT_SECONDS;

    {
        std::shared_lock guard(tunnelLock);
        for (const auto& [paxuId, in] : tunnelIn) {
            TunInterface& out = *tunnelOut.find(paxuId)->second;
            text += in->status();
            if (!in->healthCheck()) {
                healthy = false;
                if (debugLevel != 0)
                    logLine(*debugStream, ": Status unhealthy due to Tunnel In for " + in->devname +
                                              " health check returning False.");
            }
            text += out.status();
            if (!out.healthCheck()) {
                healthy = false;
                if (debugLevel != 0)
                    logLine(*debugStream, ": Status unhealthy due to Tunnel Out for " +
                                              out.devname + " health check returning False.");
            }
            if (destroyTimeout > 0 && in->lastPacketTime() < cutoff &&
                out.lastPacketTime() < cutoff && !createHookRunning(paxuId)) {
                const std::string pair =
                    "The interface pair " + in->devname + " and " + out.devname;
                const std::string notice = pair + " have timed out and are being deleted.\n";
                // The notice brings its own line end; no flush is forced.
                const std::string line = timestamp() + ": " + notice;
                std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
                idle.push_back({paxuId, text.size(), notice.size(),
                                pair + " have seen traffic again and are kept.\n"});
                text += notice;
            }
            sweepCache("IPv4", paxuId, *flowCacheV4Locks.find(paxuId)->second,
                       flowCacheV4.find(paxuId)->second, expiry, text);
            sweepCache("IPv6", paxuId, *flowCacheV6Locks.find(paxuId)->second,
                       flowCacheV6.find(paxuId)->second, expiry, text);
        }
    }

    // Hooks run with no lock held, one pair after the other; every other
    // pair forwards meanwhile.
    std::vector<const Idle*> kept;
    for (const Idle& pair : idle) {
        if (removeIdlePair(pair.paxuId, cutoff)) continue;
        const std::string line = timestamp() + ": " + pair.kept;
        std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
        kept.push_back(&pair);
    }
    retirements.finishAll();
    // Every interface of the pairs removed above is destroyed by now.
    dropUnusedCaches();
    {
        // Pauses that are over go, so that endpoints that never came back
        // leave nothing behind.
        std::lock_guard state(pairStateMutex);
        dropEndedPauses(std::chrono::steady_clock::now());
    }
    // Back to front, so that the places of the notices before stay good.
    for (auto it = kept.rbegin(); it != kept.rend(); ++it)
        text.replace((*it)->noticeAt, (*it)->noticeLength, (*it)->kept);
    return text;
}
