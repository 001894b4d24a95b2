// Cost per packet of one UDP receiver thread and of one TUN reader thread,
// each set against a minimal loop of the same system calls written here.
// Each run holds the receiving thread at its first packet, queues a burst
// behind it, lets it go and takes the CPU time that the thread spends draining
// the burst (from the scheduler's accounting); nothing else runs meanwhile.
//
// Usage: skelder_io_bench [packets per burst, default 50000] [rounds, default 7]
// It re-executes itself in a new network namespace and sends only there.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TunInterface.h"
#include "UDPPacketReceiver.h"
#include "netns.h"
#include "udpsocket.h"

namespace bt = brenlo::testing;

namespace {

constexpr size_t PAYLOAD = 64;
int burst = 50000;
int rounds = 7;
int receiverCpu = 0;

uint64_t cpuNanos(int tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    uint64_t ns = 0;
    in >> ns;
    return ns;
}

void pinSelf(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Counts packets; the first one holds the receiving thread until released.
struct Counter {
    std::atomic<bool> held{false};
    std::atomic<bool> released{false};
    std::atomic<uint64_t> count{0};
    void operator()() {
        if (!released) {
            held = true;
            while (!released) std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        count.fetch_add(1, std::memory_order_relaxed);
    }
};

class Sender {
public:
    explicit Sender(const char* source) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in from = bt::ipv4Endpoint(source, 0);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
    ~Sender() { ::close(fd_); }
    // n datagrams to `dst` and `port`, or, with spreadHosts, over 256 ports
    // from `port` on and 256 hosts from `dst` on.
    void send(const char* dst, uint16_t port, int n, bool spreadHosts) {
        char payload[PAYLOAD] = {};
        sockaddr_in to = bt::ipv4Endpoint(dst, port);
        uint32_t base = ntohl(to.sin_addr.s_addr);
        for (int i = 0; i < n; ++i) {
            if (spreadHosts) {
                to.sin_port = htons(static_cast<uint16_t>(port + i % 256));
                to.sin_addr.s_addr = htonl(base + static_cast<uint32_t>(i / 7 % 256));
            }
            ::sendto(fd_, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
    }

private:
    int fd_;
};

struct Sample {
    double packets;
    double nsPerPacket;
};

// Holds the receiver `tid` at a first packet, queues a burst behind it,
// releases it and measures its drain.
Sample drain(Counter& counter, int tid, const std::function<void(int)>& send) {
    while (tid == 0) std::this_thread::yield();
    send(1);
    while (!counter.held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    send(burst);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    uint64_t cpu0 = cpuNanos(tid);
    counter.released = true;
    uint64_t last = 0;
    do {  // done when the count has stood still for 200 ms
        last = counter.count;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (counter.count != last);
    uint64_t cpu1 = cpuNanos(tid);
    double packets = static_cast<double>(counter.count);
    return {packets, static_cast<double>(cpu1 - cpu0) / packets};
}

Sample median(std::vector<Sample> v) {
    std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.nsPerPacket < b.nsPerPacket; });
    return v[v.size() / 2];
}

void report(const char* what, const char* unit, const std::vector<Sample>& real,
            const std::vector<Sample>& minimal) {
    Sample r = median(real), m = median(minimal);
    std::printf("%s: bursts of %d %zu-byte datagrams, median of %d rounds\n", what, burst, PAYLOAD,
                rounds);
    std::printf("  skelder thread: %6.0f ns CPU per packet = %9.0f %s/s (%0.f drained)\n",
                r.nsPerPacket, 1e9 / r.nsPerPacket, unit, r.packets);
    std::printf("  minimal loop:   %6.0f ns CPU per packet = %9.0f %s/s (%0.f drained)\n",
                m.nsPerPacket, 1e9 / m.nsPerPacket, unit, m.packets);
    // Rounds of the two alternate, so each pair met the same machine state;
    // the median of the pairs' ratios is steadier than the ratio of medians.
    std::vector<double> ratios;
    for (size_t i = 0; i < real.size(); ++i) {
        if (std::getenv("SKELDER_IO_BENCH_VERBOSE"))
            std::printf("    round %zu: %.0f / %.0f ns, %.0f / %.0f packets\n", i,
                        real[i].nsPerPacket, minimal[i].nsPerPacket, real[i].packets,
                        minimal[i].packets);
        if (real[i].nsPerPacket > 0 && minimal[i].nsPerPacket > 0)
            ratios.push_back(real[i].nsPerPacket / minimal[i].nsPerPacket);
    }
    if (ratios.empty()) return;
    std::sort(ratios.begin(), ratios.end());
    std::printf(
        "  cost ratio (skelder / minimal), median of the rounds: %.3f (range %.3f-%.3f)\n\n",
        ratios[ratios.size() / 2], ratios.front(), ratios.back());
}

// Runs `body` on a thread pinned like the receivers and stops it again.
class LoopThread {
public:
    explicit LoopThread(std::function<void(const std::atomic<bool>&)> body)
        : thread_([this, body] {
              pinSelf(receiverCpu);
              tid = static_cast<int>(::gettid());
              body(stop_);
          }) {}
    ~LoopThread() {
        stop_ = true;
        thread_.join();
    }
    std::atomic<int> tid{0};

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The minimal UDP loop: the same socket options, wait and drain as a receiver.
void minimalUdp(int fd, Counter& counter, const std::atomic<bool>& stop) {
    auto buffer = std::make_unique<unsigned char[]>(65535);
    auto control = std::make_unique<unsigned char[]>(2048);
    sockaddr_storage source;
    iovec segment{buffer.get(), 65534};
    msghdr msg{};
    msg.msg_name = &source;
    msg.msg_iov = &segment;
    msg.msg_iovlen = 1;
    msg.msg_control = control.get();
    pollfd p{fd, POLLIN, 0};
    while (!stop) {
        if (::poll(&p, 1, 1000) <= 0) continue;
        for (;;) {
            msg.msg_namelen = sizeof source;
            msg.msg_controllen = 2048;
            if (::recvmsg(fd, &msg, MSG_DONTWAIT) <= 0) break;
            counter();
        }
    }
}

// The minimal TUN loop: the same wait and one read per packet.
void minimalTun(int fd, Counter& counter, const std::atomic<bool>& stop) {
    auto buffer = std::make_unique<unsigned char[]>(65535);
    pollfd p{fd, POLLIN, 0};
    while (!stop) {
        if (::poll(&p, 1, 1000) <= 0 || !(p.revents & POLLIN)) continue;
        if (::read(fd, buffer.get(), 65534) <= 0) continue;
        counter();
    }
}

void growReceiveBuffer(int fd) {
    int bytes = 256 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
}

void benchUdp() {
    Sender sender("127.0.0.1");
    auto send = [&](uint16_t port) {
        return [&sender, port](int n) { sender.send("127.0.0.1", port, n, false); };
    };
    std::vector<Sample> real, minimal;
    for (int r = 0; r < rounds; ++r) {
        {
            Counter counter;
            UDPPacketReceiver pool;
            pool.setup({receiverCpu}, 6081,
                       [&](unsigned char*, ssize_t, in_addr*, uint16_t, in_addr*, uint16_t) {
                           counter();
                       });
            growReceiveBuffer(pool.threads[0].sock);
            while (pool.threads[0].tid == 0) std::this_thread::yield();
            real.push_back(drain(counter, pool.threads[0].tid, send(6081)));
        }
        {
            Counter counter;
            int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            int on = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
            ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
            sockaddr_in a = bt::ipv4Endpoint("0.0.0.0", 6081);
            ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            growReceiveBuffer(fd);
            {
                LoopThread loop(
                    [&](const std::atomic<bool>& stop) { minimalUdp(fd, counter, stop); });
                while (loop.tid == 0) std::this_thread::yield();
                minimal.push_back(drain(counter, loop.tid, send(6081)));
            }
            ::close(fd);
        }
    }
    report("UDP receiver", "datagrams", real, minimal);
}

void benchTun() {
    bt::runOrThrow("ip addr add 10.99.0.1/32 dev lo");
    Sender sender("10.99.0.1");
    auto send = [&sender](int n) { sender.send("10.77.0.1", 9000, n, true); };
    auto prepare = [](const char* dev) {
        bt::runOrThrow(std::string("ip link set dev ") + dev + " txqueuelen " +
                       std::to_string(burst + 16) + " && ip route add 10.77.0.0/16 dev " + dev);
    };
    std::vector<Sample> real, minimal;
    for (int r = 0; r < rounds; ++r) {
        {
            Counter counter;
            TunInterface tun("tbench0", 8500, {receiverCpu},
                             [&](unsigned char*, ssize_t) { counter(); });
            prepare("tbench0");
            while (tun.threads[0].tid == 0) std::this_thread::yield();
            real.push_back(drain(counter, tun.threads[0].tid, send));
        }
        {
            Counter counter;
            int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
            ifreq req{};
            std::strncpy(req.ifr_name, "tbench1", IFNAMSIZ - 1);
            req.ifr_flags = IFF_TUN | IFF_MULTI_QUEUE | IFF_NO_PI;
            if (::ioctl(fd, TUNSETIFF, &req) < 0) {
                std::perror("TUNSETIFF");
                std::exit(1);
            }
            bt::linkUp("tbench1");
            prepare("tbench1");
            {
                LoopThread loop(
                    [&](const std::atomic<bool>& stop) { minimalTun(fd, counter, stop); });
                while (loop.tid == 0) std::this_thread::yield();
                minimal.push_back(drain(counter, loop.tid, send));
            }
            ::close(fd);
        }
    }
    report("TUN reader", "packets", real, minimal);
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("SKELDER_IO_BENCH_NETNS") == nullptr) {
        // Everything this program sends stays in a namespace of its own.
        ::setenv("SKELDER_IO_BENCH_NETNS", "1", 1);
        char self[4096] = {};
        if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
        std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("-n"),
                                   const_cast<char*>("--"), self};
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execvp("unshare", args.data());
        std::perror("unshare");
        return 1;
    }
    if (argc > 1) burst = std::max(1, std::atoi(argv[1]));
    if (argc > 2) rounds = std::max(1, std::atoi(argv[2]));
    cpu_set_t allowed;
    sched_getaffinity(0, sizeof allowed, &allowed);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) receiverCpu = cpu;
    pinSelf(receiverCpu == 0 ? 0 : receiverCpu - 1);  // the sending side
    bt::linkUp("lo");
    bt::runOrThrow(
        "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 "
        "net.ipv6.conf.default.disable_ipv6=1");
    benchUdp();
    benchTun();
    return 0;
}
