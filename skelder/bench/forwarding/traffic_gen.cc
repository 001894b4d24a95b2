// Traffic generator and measurement loop of the forwarding benchmark. It
// plays the load balancer: it sends GENEVE datagrams with the provider's
// options to the forwarder under test, from a set of flows spread over one or
// more endpoints, and counts the re-encapsulated packets that come back,
// taking the round-trip time from the stamp in each inner packet.
//
//   skelder_trafficgen --pid PID [options]        (see usage())
//
// Mode "search" finds the highest offered rate that comes back with less than
// 0.1% loss and prints one line of key=value figures measured at that rate:
// packets per second, p50/p99 round trip, CPU time of the forwarder process
// per packet and its heap allocations per packet. Mode "memory" sends a
// number of new flows once each and prints the forwarder's resident memory
// per 1,000,000 flows. Mode "fixed" runs one trial at a given rate.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "packets.h"
#include "wire.h"

namespace {

using namespace fwdbench;
namespace tp = brenlo::testing;

// Number of messages per sendmmsg/recvmmsg call and the upper bound of a send burst; each receiver
// thread also keeps this many receive buffers.
constexpr size_t BATCH = 32;
// Size of each receive buffer, so a returned datagram longer than this is cut short.
constexpr size_t MAX_DATAGRAM = 9000;
// A trial passes with a loss fraction below this: of 1,000,000 sent, up to 999 may go missing.
constexpr double LOSS_LIMIT = 0.001;

// Monotonic nanoseconds. Senders stamp with it and receivers read it, so round trips compare one
// clock: 3 s and 5 ns give 3000000005.
uint64_t nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + ts.tv_nsec;
}

// Takes errno as it stands, so it must be called right after the failing call, before anything
// else can change errno.
[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Defaults that run() overrides from the command line; there is one endpoint per id, so ids.size()
// * flowsPerEndpoint flows are built.
struct Options {
    std::string target = "10.201.0.1";
    std::string source = "10.201.0.2";
    std::vector<uint64_t> ids{0x5eed0001};
    size_t size = 64;              // inner packet, bytes
    size_t flowsPerEndpoint = 64;  // each with its own outer source port
    int senders = 2;
    int receivers = 2;
    pid_t pid = 0;  // the forwarder
    // Path of the counter file mapped by AllocCounter; left empty, allocsPerPacket stays -1.
    std::string allocFile;
    double trialSeconds = 2.0;
    // search() may stop after this many rate steps once a rate has passed, and runs at most four
    // more otherwise.
    int steps = 6;
    std::string mode = "search";
    // Also the rate of the single trial in fixed mode.
    double rate = 20000;          // memory mode
    uint64_t newFlows = 1000000;  // memory mode
    std::string label;
};

// ---------------------------------------------------------------- datagrams

// One outer datagram of a flow: IPv4 + UDP + GENEVE + inner IPv4/UDP packet
// whose source port is the outer source port.
struct Flow {
    // Built once and never changed: senders copy it into a slot and stamp the copy.
    std::vector<uint8_t> datagram;
};

// Builds an inner packet of exactly o.size bytes whose zeroed payload later holds the stamp, then
// lays out outer headers, GENEVE and inner in that order: OUTER_LEN + GENEVE_LEN + o.size bytes in
// all. Throws when o.size lies outside MIN_INNER..TUN_MTU.
std::vector<uint8_t> makeDatagram(const Options& o, uint64_t id, uint16_t port,
                                  const std::string& innerSource) {
    if (o.size < MIN_INNER || o.size > static_cast<size_t>(TUN_MTU)) {
        throw std::invalid_argument("inner size out of range");
    }
    tp::Bytes payload(o.size - INNER_HEADERS, 0);
    tp::Bytes inner = tp::ipv4Packet(innerSource, "198.18.0.1", IPPROTO_UDP, port, 9, payload);
    // Offset 26 is the inner UDP checksum when the inner IPv4 header is 20 bytes long.
    inner[26] = inner[27] = 0;  // no UDP checksum: the stamp changes with every packet
    tp::Bytes geneve = tp::geneveHeader(tp::providerOptions(id, 0x5eed, 0x11223344));
    // STAMP_AT and the receiver's offset both depend on this length, so any other length is
    // rejected.
    if (geneve.size() != GENEVE_LEN) throw std::logic_error("GENEVE header length");
    // Starts as OUTER_LEN zero bytes that writeOuterHeaders fills in place; the length it is given
    // covers GENEVE plus inner.
    std::vector<uint8_t> out(OUTER_LEN);
    writeOuterHeaders(out.data(), inet_addr(o.source.c_str()), inet_addr(o.target.c_str()), port,
                      TUNNEL_PORT, geneve.size() + inner.size());
    out.insert(out.end(), geneve.begin(), geneve.end());
    out.insert(out.end(), inner.begin(), inner.end());
    return out;
}

std::string innerSourceOf(uint32_t n) {
    in_addr a;
    a.s_addr = htonl((10u << 24) | (128u << 16) | (n & 0x7fffff));
    return inet_ntoa(a);
}

// Flows run endpoint by endpoint and are numbered globally. With 64 per endpoint, endpoint 1's
// fourth flow is n=67: outer and inner source port 20067, inner source 10.128.0.67.
std::vector<Flow> makeFlows(const Options& o) {
    std::vector<Flow> flows;
    for (size_t e = 0; e < o.ids.size(); ++e) {
        for (size_t k = 0; k < o.flowsPerEndpoint; ++k) {
            const uint32_t n = static_cast<uint32_t>(e * o.flowsPerEndpoint + k);
            flows.push_back(
                {makeDatagram(o, o.ids[e], static_cast<uint16_t>(20000 + n), innerSourceOf(n))});
        }
    }
    return flows;
}

// The stamp sits at the start of the inner UDP payload. The receiver finds it from the returned
// packet's own GENEVE length instead of this constant.
constexpr size_t STAMP_AT = OUTER_LEN + GENEVE_LEN + INNER_HEADERS;

// ---------------------------------------------------------------- latency

// Log-linear histogram: 16 buckets per power of two, about 6% resolution.
constexpr int BUCKETS = 16 + 48 * 16;

// Values under 16 get their own bucket. Otherwise e is the top set bit and mantissa the four bits
// below it. For 1000 ns, e=9 and (1000>>5)&15=15, giving bucket 16+5*16+15=111. Values of 2^52 ns
// and above clamp to the last bucket.
int bucketOf(uint64_t ns) {
    if (ns < 16) return static_cast<int>(ns);
    int e = 63 - __builtin_clzll(ns);
    int mantissa = static_cast<int>((ns >> (e - 4)) & 15);
    return std::min(BUCKETS - 1, 16 + (e - 4) * 16 + mantissa);
}

// Inverts bucketOf. Bucket 111 gives e=9 and mantissa 15, so (31<<5)+16=1008, the middle of
// 992..1023.
uint64_t bucketValue(int b) {
    if (b < 16) return static_cast<uint64_t>(b);
    int e = (b - 16) / 16 + 4;
    uint64_t mantissa = static_cast<uint64_t>((b - 16) % 16);
    // Middle of the bucket.
    return ((16 + mantissa) << (e - 4)) + (1ull << (e - 4)) / 2;
}

// One per receiver thread, written only by that thread and reset and read by trial(). The 64-byte
// alignment keeps the counters of different receivers off shared cache lines.
struct alignas(64) ReceiverStats {
    std::atomic<uint64_t> returned{0};
    std::atomic<uint64_t> foreign{0};  // not of the current trial, or not ours
    std::atomic<uint32_t> hist[BUCKETS] = {};
};

// ---------------------------------------------------------------- forwarder

// CPU time of every thread of the process, in nanoseconds.
uint64_t processCpuNs(pid_t pid) {
    // Sums the first schedstat field of each thread, its time on CPU in nanoseconds. Returns 0
    // when the task directory cannot be opened; a thread file that cannot be read adds nothing.
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return 0;
    uint64_t sum = 0;
    while (dirent* ent = readdir(d)) {
        if (ent->d_name[0] == '.') continue;
        std::ifstream in(dir + "/" + ent->d_name + "/schedstat");
        uint64_t ns = 0;
        if (in >> ns) sum += ns;
    }
    closedir(d);
    return sum;
}

// VmRSS is given in kB, and stoull stops at the " kB" unit; the result is 0 when the line is
// missing.
uint64_t residentBytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// Datagrams that UDP sockets of the forwarder's network namespace took in.
uint64_t udpInDatagrams(pid_t pid) {
    // The file holds a line of Udp: names followed by a line of Udp: values; the loop pairs them
    // by position. Returns 0 when either line or the field is missing.
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/snmp");
    std::string names, values, line;
    while (std::getline(in, line)) {
        if (line.rfind("Udp:", 0) != 0) continue;
        if (names.empty()) {
            names = line;
        } else {
            values = line;
            break;
        }
    }
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
        if (name == "InDatagrams") return std::stoull(value);
    }
    return 0;
}

// Maps the counter file read-only as 256 slots of 64 bytes and sums the first word of each slot.
// It stays invalid when the path is empty, the open fails or mmap fails. Closing the descriptor
// right away leaves the mapping usable. Callers check valid() before total().
class AllocCounter {
public:
    explicit AllocCounter(const std::string& path) {
        if (path.empty()) return;
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        void* map = mmap(nullptr, SIZE, PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        if (map != MAP_FAILED) words_ = static_cast<const uint64_t*>(map);
    }
    ~AllocCounter() {
        if (words_) munmap(const_cast<uint64_t*>(words_), SIZE);
    }
    bool valid() const { return words_ != nullptr; }
    uint64_t total() const {
        uint64_t sum = 0;
        // Relaxed loads, because the forwarder keeps counting while this sums, so the total is not
        // one instant's snapshot.
        for (size_t s = 0; s < 256; ++s) sum += __atomic_load_n(&words_[s * 8], __ATOMIC_RELAXED);
        return sum;
    }

private:
    static constexpr size_t SIZE = 256 * 64;
    const uint64_t* words_ = nullptr;
};

// User plus system CPU of this whole process, receiver threads included; trial() turns it into
// generatorCores.
double cpuSecondsOfSelf() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// ---------------------------------------------------------------- generator

struct TrialResult {
    double offered = 0;  // packets/s asked for; 0 = as fast as possible
    uint64_t sent = 0;
    uint64_t returned = 0;
    double seconds = 0;
    // Starts at 1, so a default result never passes.
    double loss = 1;
    uint64_t p50Ns = 0, p99Ns = 0;
    double cpuNsPerPacket = 0;
    // -1 marks "no allocation counter".
    double allocsPerPacket = -1;
    double generatorCores = 0;
    bool passed() const { return sent > 0 && loss < LOSS_LIMIT; }
    // Divides by the send window only: stragglers count in returned, but their wait time does not.
    double pps() const { return seconds > 0 ? returned / seconds : 0; }
};

// The constructor opens the receive sockets and starts the receiver threads, which run until
// destruction. trial() and sendNewFlows() publish a trial id in currentTrial_, and receivers count
// only datagrams stamped with that id. Send sockets are raw and opened per sender call.
class Generator {
public:
    // o_ is a reference, so the Options must outlive the Generator.
    explicit Generator(const Options& o) : o_(o), alloc_(o.allocFile) {
        dest_.sin_family = AF_INET;
        dest_.sin_addr.s_addr = inet_addr(o.target.c_str());
        // Every receiver binds the same tunnel port with SO_REUSEPORT set first, so the kernel
        // spreads returned datagrams over the sockets.
        for (int r = 0; r < o.receivers; ++r) {
            int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            int one = 1, size = 16 << 20;
            if (s < 0 || setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
                fail("receiver socket");
            }
            // The forced 16 MiB buffer needs privilege; the result is ignored, so without
            // privilege the default buffer stays.
            setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(TUNNEL_PORT);
            if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) fail("bind 6081");
            rxSockets_.push_back(s);
        }
        // Allocated before any thread starts, because each thread refers to its own stats_[r].
        stats_ = std::make_unique<ReceiverStats[]>(o.receivers);
        for (int r = 0; r < o.receivers; ++r) {
            rxThreads_.emplace_back([this, r] { receive(rxSockets_[r], stats_[r]); });
        }
    }

    // stop_ ends each receive loop within one 20 ms poll; joining before closing keeps threads
    // away from closed sockets.
    ~Generator() {
        stop_ = true;
        for (auto& t : rxThreads_) t.join();
        for (int s : rxSockets_) close(s);
    }

    const AllocCounter& allocCounter() const { return alloc_; }

    // Sends the flows at rate packets/s (0: as fast as possible) for the
    // given time, waits for the stragglers and measures.
    TrialResult trial(const std::vector<Flow>& flows, double rate, double seconds) {
        // Packets still arriving from an earlier trial carry an older id and count as foreign.
        const uint32_t id = ++trial_;
        currentTrial_.store(id);
        // No datagram carries the new id until the senders start, so resetting after the store
        // loses nothing of this trial.
        for (int r = 0; r < o_.receivers; ++r) {
            stats_[r].returned = 0;
            stats_[r].foreign = 0;
            for (auto& h : stats_[r].hist) h.store(0, std::memory_order_relaxed);
        }
        // Forwarder CPU and allocation baselines are taken before any sending.
        const uint64_t cpu0 = o_.pid ? processCpuNs(o_.pid) : 0;
        const uint64_t alloc0 = alloc_.valid() ? alloc_.total() : 0;
        const double self0 = cpuSecondsOfSelf();
        const uint64_t t0 = nowNs();

        std::vector<uint64_t> sent(o_.senders, 0);
        std::vector<std::thread> senders;
        for (int s = 0; s < o_.senders; ++s) {
            senders.emplace_back(
                [&, s] { sent[s] = send(flows, s, rate / o_.senders, t0, seconds, id); });
        }
        for (auto& t : senders) t.join();
        const uint64_t t1 = nowNs();
        const double self1 = cpuSecondsOfSelf();
        // Stragglers: wait until nothing has come back for 100 ms (at most 1 s).
        uint64_t last = totalReturned(), quietSince = nowNs();
        // Ends after 100 ms without a new arrival, or 1 s after sending stopped if packets keep
        // trickling in, e.g. one every 50 ms.
        while (nowNs() - quietSince < 100000000ull && nowNs() - t1 < 1000000000ull) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            uint64_t now = totalReturned();
            if (now != last) {
                last = now;
                quietSince = nowNs();
            }
        }
        // From here on the receivers count everything as foreign.
        currentTrial_.store(0);

        TrialResult r;
        r.offered = rate;
        r.seconds = (t1 - t0) / 1e9;
        for (uint64_t s : sent) r.sent += s;
        r.returned = totalReturned();
        // Capping returned at sent keeps duplicates from making the loss negative.
        r.loss = r.sent ? 1.0 - static_cast<double>(std::min(r.returned, r.sent)) / r.sent : 1;
        std::vector<uint64_t> hist(BUCKETS, 0);
        for (int i = 0; i < o_.receivers; ++i) {
            for (int b = 0; b < BUCKETS; ++b) hist[b] += stats_[i].hist[b].load();
        }
        r.p50Ns = percentile(hist, r.returned, 0.50);
        r.p99Ns = percentile(hist, r.returned, 0.99);
        if (r.returned) {
            // Forwarder cost is charged per returned packet, not per sent packet.
            if (o_.pid) r.cpuNsPerPacket = double(processCpuNs(o_.pid) - cpu0) / r.returned;
            if (alloc_.valid()) r.allocsPerPacket = double(alloc_.total() - alloc0) / r.returned;
        }
        // CPU seconds per wall second of the send window: 3 s of CPU over 2 s gives 1.5 cores.
        r.generatorCores = (self1 - self0) / r.seconds;
        return r;
    }

    // Memory mode: count new flows, each sent once, from one thread.
    uint64_t sendNewFlows(uint64_t count, double rate) {
        const uint32_t id = ++trial_;
        currentTrial_.store(id);
        int sock = rawSocket();
        std::vector<uint8_t> buf = makeDatagram(o_, o_.ids[0], 20000, innerSourceOf(0));
        const uint64_t t0 = nowNs();
        uint64_t sent = 0;
        for (uint64_t i = 0; i < count; ++i) {
            pace(t0, rate, i);
            const uint16_t port = static_cast<uint16_t>(20000 + i % 64);
            const size_t inner = OUTER_LEN + GENEVE_LEN;
            const uint32_t src = htonl((10u << 24) | (128u << 16) | static_cast<uint32_t>(i));
            std::memcpy(&buf[inner + 12], &src, 4);
            buf[inner + 10] = buf[inner + 11] = 0;
            const uint16_t sum = tp::internetChecksum(&buf[inner], 20);
            buf[inner + 10] = static_cast<uint8_t>(sum >> 8);
            buf[inner + 11] = static_cast<uint8_t>(sum);
            const uint16_t p = htons(port);
            std::memcpy(&buf[20], &p, 2);
            std::memcpy(&buf[inner + 20], &p, 2);
            stamp(buf.data(), id);
            if (sendto(sock, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&dest_),
                       sizeof dest_) >= 0) {
                ++sent;
            }
        }
        close(sock);
        // Gives the forwarder time to take in the last datagrams before memory() reads its memory
        // and counters.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        currentTrial_.store(0);
        return sent;
    }

private:
    // An IPPROTO_RAW socket sends the buffer's own IPv4 header as it is, so datagrams go out byte
    // for byte. The forced send buffer needs privilege, and its result is ignored.
    int rawSocket() const {
        int s = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
        if (s < 0) fail("raw socket");
        int size = 16 << 20;
        setsockopt(s, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
        return s;
    }

    // Writes magic, trial id and the current time into the copy just before it is sent; in send()
    // the time is taken as the batch is filled.
    static void stamp(uint8_t* datagram, uint32_t trial) {
        Stamp st{STAMP_MAGIC, trial, nowNs()};
        std::memcpy(datagram + STAMP_AT, &st, sizeof st);
    }

    // Sleeps until packet number `index` is due at `rate` from t0.
    static void pace(uint64_t t0, double rate, uint64_t index) {
        if (rate <= 0) return;
        sleepUntil(t0 + static_cast<uint64_t>(index * 1e9 / rate));
    }

    // Sleeps to an absolute monotonic time and restarts after signals; a time already past returns
    // at once.
    static void sleepUntil(uint64_t ns) {
        const timespec ts{static_cast<time_t>(ns / 1000000000ull),
                          static_cast<long>(ns % 1000000000ull)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
    }

    // Sender self takes flows self, self+senders, and so on: with 2 senders and 128 flows, sender
    // 1 sends 1, 3, …, 127 in a cycle. Every datagram is taken to be as long as the first one,
    // which holds because makeFlows builds them all with one size. Message headers are set up
    // once, and only the slot contents change. Returns the messages sendmmsg accepted.
    uint64_t send(const std::vector<Flow>& flows, int self, double rate, uint64_t t0,
                  double seconds, uint32_t trial) {
        std::vector<const Flow*> mine;
        for (size_t f = self; f < flows.size(); f += o_.senders) mine.push_back(&flows[f]);
        // When there are more senders than flows, the spare senders send nothing.
        if (mine.empty()) return 0;
        int sock = rawSocket();
        const size_t len = mine[0]->datagram.size();
        std::vector<uint8_t> slots(BATCH * len);
        mmsghdr msgs[BATCH] = {};
        iovec iovs[BATCH];
        for (size_t b = 0; b < BATCH; ++b) {
            iovs[b] = {&slots[b * len], len};
            msgs[b].msg_hdr.msg_iov = &iovs[b];
            msgs[b].msg_hdr.msg_iovlen = 1;
            msgs[b].msg_hdr.msg_name = &dest_;
            msgs[b].msg_hdr.msg_namelen = sizeof dest_;
        }
        const uint64_t end = t0 + static_cast<uint64_t>(seconds * 1e9);
        // Bursts stay small enough for the receiver's default socket buffer
        // (about 200 kilobytes: a dozen of the largest datagrams), and paced
        // sending wakes up about every 100 microseconds rather than spinning.
        const size_t burst = std::clamp<size_t>(32768 / len, 1, BATCH);
        // Packets owed per 100 µs: 50000/s gives 5, while 5000/s gives 0, raised to 1. The value
        // never exceeds a burst.
        const uint64_t step = std::clamp<uint64_t>(static_cast<uint64_t>(rate * 100e-6), 1, burst);
        uint64_t sent = 0;
        size_t next = 0;
        for (;;) {
            const uint64_t now = nowNs();
            if (now >= end) break;
            size_t n = burst;
            if (rate > 0) {
                // Packets that should be out by now. If fewer than step are owed, sleep until
                // packet sent+step is due (never past the trial's last packet) and look again. A
                // backlog is otherwise worked off burst by burst without sleeping.
                const uint64_t due = static_cast<uint64_t>((now - t0) * rate / 1e9);
                if (due < sent + step) {
                    pace(t0, rate, std::min(sent + step, static_cast<uint64_t>(seconds * rate)));
                    continue;
                }
                n = std::min<uint64_t>(burst, due - sent);
            }
            for (size_t b = 0; b < n; ++b) {
                std::memcpy(&slots[b * len], mine[next]->datagram.data(), len);
                stamp(&slots[b * len], trial);
                next = (next + 1) % mine.size();
            }
            // Only accepted messages count. The flows of any rejected tail are skipped, because
            // next has already moved past them; a failed call adds nothing.
            int r = sendmmsg(sock, msgs, static_cast<unsigned>(n), 0);
            if (r > 0) sent += r;
        }
        close(sock);
        return sent;
    }

    // The buffers are static thread_local, so each receiver thread has its own 32 × 9000 bytes off
    // the stack. recvmmsg fills msg_len per message.
    void receive(int sock, ReceiverStats& st) {
        static thread_local uint8_t buffers[BATCH][MAX_DATAGRAM];
        mmsghdr msgs[BATCH] = {};
        iovec iovs[BATCH];
        for (size_t b = 0; b < BATCH; ++b) {
            iovs[b] = {buffers[b], MAX_DATAGRAM};
            msgs[b].msg_hdr.msg_iov = &iovs[b];
            msgs[b].msg_hdr.msg_iovlen = 1;
        }
        while (!stop_) {
            pollfd p{sock, POLLIN, 0};
            // The 20 ms timeout bounds how late stop_ is seen; timeouts and errors just go round
            // again.
            if (poll(&p, 1, 20) <= 0) continue;
            // Takes what is queued without blocking; n of -1 skips the loop.
            int n = recvmmsg(sock, msgs, BATCH, MSG_DONTWAIT, nullptr);
            const uint32_t current = currentTrial_.load(std::memory_order_relaxed);
            const uint64_t now = nowNs();
            for (int i = 0; i < n; ++i) {
                const uint8_t* b = buffers[i];
                const size_t len = msgs[i].msg_len;
                Stamp s{};
                // The socket delivers the GENEVE payload. Its first byte carries the option length
                // in 4-byte words in its low six bits, so 6 words put the stamp at
                // 8+24+INNER_HEADERS. This follows whatever options the forwarder sent back.
                const size_t at = 8 + (b[0] & 0x3f) * 4 + INNER_HEADERS;
                if (len < at + sizeof s) {
                    st.foreign.fetch_add(1, std::memory_order_relaxed);
                    continue;
                }
                std::memcpy(&s, b + at, sizeof s);
                if (s.magic != STAMP_MAGIC || s.trial != current || current == 0) {
                    st.foreign.fetch_add(1, std::memory_order_relaxed);
                    continue;
                }
                st.returned.fetch_add(1, std::memory_order_relaxed);
                // A stamp later than now counts as 0 ns.
                const uint64_t rtt = now > s.sentNs ? now - s.sentNs : 0;
                st.hist[bucketOf(rtt)].fetch_add(1, std::memory_order_relaxed);
            }
        }
    }

    // Read while receivers may still be adding.
    uint64_t totalReturned() const {
        uint64_t sum = 0;
        for (int r = 0; r < o_.receivers; ++r) sum += stats_[r].returned.load();
        return sum;
    }

    // Finds the first bucket whose running count reaches ceil(q*total) and returns its midpoint:
    // 200 returned at q=0.99 means rank 198. If the summed histogram falls short of rank, the last
    // bucket is returned.
    static uint64_t percentile(const std::vector<uint64_t>& hist, uint64_t total, double q) {
        if (!total) return 0;
        const uint64_t rank = static_cast<uint64_t>(std::ceil(q * total));
        uint64_t seen = 0;
        for (int b = 0; b < BUCKETS; ++b) {
            seen += hist[b];
            if (seen >= rank) return bucketValue(b);
        }
        return bucketValue(BUCKETS - 1);
    }

    // Reference to the caller's options; see the constructor.
    const Options& o_;
    AllocCounter alloc_;
    sockaddr_in dest_{};
    std::vector<int> rxSockets_;
    std::unique_ptr<ReceiverStats[]> stats_;
    std::vector<std::thread> rxThreads_;
    std::atomic<bool> stop_{false};
    // 0 means no trial is running, and receivers then count nothing as returned.
    std::atomic<uint32_t> currentTrial_{0};
    // Touched only by the thread that calls trial() and sendNewFlows().
    uint32_t trial_ = 0;
};

// ---------------------------------------------------------------- modes

void log(const char* what, const TrialResult& r) {
    // Progress line on stderr; p50 is truncated to whole microseconds.
    std::fprintf(
        stderr, "  %-7s offered %9.0f/s  sent %9lu  returned %9lu  loss %.4f%%  p50 %lu us\n", what,
        r.offered, static_cast<unsigned long>(r.sent), static_cast<unsigned long>(r.returned),
        r.loss * 100, static_cast<unsigned long>(r.p50Ns / 1000));
}

// Low-rate rounds until (nearly) everything comes back: the forwarder under
// test may create its devices and run its hook on the first datagram of an
// endpoint.
bool warmUp(Generator& g, const std::vector<Flow>& flows) {
    // At least 2000/s, or 8 packets per flow per second: 128 flows give 2000 and 1000 flows give
    // 8000. Rounds pass at under 1% loss, looser than LOSS_LIMIT, and at most 20 run.
    const double rate = std::max<double>(2000, flows.size() * 8.0);
    for (int round = 0; round < 20; ++round) {
        TrialResult r = g.trial(flows, rate, 0.5);
        if (r.loss < 0.01) return true;
    }
    return false;
}

// One key=value line on stdout, with times turned from nanoseconds to microseconds; fixed mode
// passes 0 as probePps. The flush hands the line over at once.
void printResult(const Options& o, const TrialResult& best, double probePps) {
    std::printf(
        "%s size=%zu endpoints=%zu pps=%.0f probe_pps=%.0f loss=%.5f p50_us=%.1f p99_us=%.1f "
        "cpu_us_per_pkt=%.3f allocs_per_pkt=%.3f gen_cores=%.2f\n",
        o.label.c_str(), o.size, o.ids.size(), best.pps(), probePps, best.loss, best.p50Ns / 1e3,
        best.p99Ns / 1e3, best.cpuNsPerPacket / 1e3, best.allocsPerPacket, best.generatorCores);
    std::fflush(stdout);
}

// After warm-up, an unpaced probe gives max, and a bisection runs between 0 and 1.15×max, starting
// at 0.9×max. With max 1,000,000: a pass at 900,000 sets lo and tries 1,025,000, while a fail sets
// hi and tries 450,000. best is the passing trial with the highest measured pps. Returns 1 when
// nothing passes.
int search(const Options& o) {
    Generator g(o);
    std::vector<Flow> flows = makeFlows(o);
    if (!warmUp(g, flows)) {
        std::fprintf(stderr, "warm-up: flows do not come back\n");
        return 1;
    }
    TrialResult probe = g.trial(flows, 0, o.trialSeconds);
    log("probe", probe);
    const double max = probe.pps();
    double lo = 0, hi = max * 1.15, rate = max * 0.9;
    TrialResult best;
    bool found = false;
    for (int step = 0; step < o.steps + 4 && rate > 100; ++step) {
        TrialResult r = g.trial(flows, rate, o.trialSeconds);
        log(r.passed() ? "pass" : "fail", r);
        // Only the retry's result is kept for this rate.
        if (!r.passed() && r.loss < 0.05) {
            // A near miss may be one scheduling hiccup of a busy machine:
            // the rate gets a second chance.
            r = g.trial(flows, rate, o.trialSeconds);
            log(r.passed() ? "pass" : "fail", r);
        }
        if (r.passed()) {
            if (!found || r.pps() > best.pps()) best = r;
            found = true;
            lo = rate;
        } else {
            hi = rate;
        }
        // Stops after o.steps trials if something passed. Otherwise it goes on to o.steps+4, or
        // until the rate falls to 100/s or less.
        if (step + 1 >= o.steps && found) break;
        rate = (lo + hi) / 2;
    }
    if (!found) {
        std::fprintf(stderr, "no rate without loss found\n");
        // Prints a default result: pps 0, loss 1, allocs -1.
        best = TrialResult{};
    }
    printResult(o, best, max);
    return found ? 0 : 1;
}

// One trial at a fixed rate, e.g. for a forwarder running under a profiler.
int fixed(const Options& o) {
    // One warm-up, then one trial at o.rate. It returns 0 whether the trial passed or not.
    Generator g(o);
    std::vector<Flow> flows = makeFlows(o);
    if (!warmUp(g, flows)) {
        std::fprintf(stderr, "warm-up: flows do not come back\n");
        return 1;
    }
    TrialResult r = g.trial(flows, o.rate, o.trialSeconds);
    log(r.passed() ? "pass" : "fail", r);
    printResult(o, r, 0);
    return 0;
}

// Warm-up comes first so that endpoint setup stays out of the figure. taken counts every UDP
// datagram the namespace took in during the run. Example: RSS growing by 50 MiB with 500,000 taken
// prints 100 MiB per million; nothing taken prints 0.
int memory(const Options& o) {
    Generator g(o);
    std::vector<Flow> flows = makeFlows(o);
    if (!warmUp(g, flows)) {
        std::fprintf(stderr, "warm-up: flows do not come back\n");
        return 1;
    }
    const uint64_t rss0 = residentBytes(o.pid), in0 = udpInDatagrams(o.pid);
    const uint64_t sent = g.sendNewFlows(o.newFlows, o.rate);
    const uint64_t rss1 = residentBytes(o.pid), in1 = udpInDatagrams(o.pid);
    const uint64_t taken = in1 - in0;
    const double perMillion = taken ? (double(rss1) - double(rss0)) * 1e6 / taken : 0;
    std::printf(
        "%s flows_sent=%lu flows_taken=%lu rss_before_mib=%.1f rss_after_mib=%.1f "
        "mib_per_million_flows=%.1f\n",
        o.label.c_str(), static_cast<unsigned long>(sent), static_cast<unsigned long>(taken),
        rss0 / 1048576.0, rss1 / 1048576.0, perMillion / 1048576.0);
    return 0;
}

void usage(const char* name) {
    std::fprintf(stderr,
                 "usage: %s --pid PID [--mode search|memory|fixed] [--label TEXT]\n"
                 "  [--target ADDR] [--source ADDR] [--ids HEX,...] [--size BYTES]\n"
                 "  [--flows PER_ENDPOINT] [--senders N] [--receivers N]\n"
                 "  [--alloc-file PATH] [--seconds TRIAL] [--steps N]\n"
                 "  [--rate PPS] (memory and fixed modes) [--new-flows N] (memory mode)\n",
                 name);
}

// Every option takes a value, and a flag without one prints usage and returns 2. A malformed
// number throws from stoi/stoul/stod, and main turns that into exit 1.
int run(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        if (i + 1 >= argc) {
            usage(argv[0]);
            return 2;
        }
        std::string v = argv[++i];
        if (opt == "--pid")
            o.pid = std::stoi(v);
        else if (opt == "--mode")
            o.mode = v;
        else if (opt == "--label")
            o.label = v;
        else if (opt == "--target")
            o.target = v;
        else if (opt == "--source")
            o.source = v;
        else if (opt == "--size")
            o.size = std::stoul(v);
        else if (opt == "--flows")
            o.flowsPerEndpoint = std::stoul(v);
        else if (opt == "--senders")
            o.senders = std::stoi(v);
        else if (opt == "--receivers")
            o.receivers = std::stoi(v);
        else if (opt == "--alloc-file")
            o.allocFile = v;
        else if (opt == "--seconds")
            o.trialSeconds = std::stod(v);
        else if (opt == "--steps")
            o.steps = std::stoi(v);
        else if (opt == "--rate")
            o.rate = std::stod(v);
        else if (opt == "--new-flows")
            o.newFlows = std::stoull(v);
        else if (opt == "--ids") {
            // The hex list replaces the default id: "1f,20" gives two endpoints, 31 and 32.
            o.ids.clear();
            std::istringstream in(v);
            std::string id;
            while (std::getline(in, id, ',')) o.ids.push_back(std::stoull(id, nullptr, 16));
        } else {
            usage(argv[0]);
            return 2;
        }
    }
    // A forwarder pid, at least one id, one sender and one receiver are required.
    if (o.pid <= 0 || o.ids.empty() || o.senders < 1 || o.receivers < 1) {
        usage(argv[0]);
        return 2;
    }
    if (o.mode == "search") return search(o);
    if (o.mode == "memory") return memory(o);
    if (o.mode == "fixed") return fixed(o);
    usage(argv[0]);
    return 2;
}

}  // namespace

// Exceptions end the program with a message and exit 1; usage errors return 2 from run().
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "skelder_trafficgen: %s\n", e.what());
        return 1;
    }
}
