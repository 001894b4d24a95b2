// The real binary between a stand-in load balancer and the Linux stack: two
// network namespaces joined by a veth with MTU 9000, traffic only inside them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "health.h"
#include "lb_sim.h"
#include "netns.h"
#include "packets.h"
#include "utils.h"

namespace skelder_e2e {
namespace {

using brenlo::testing::Bytes;
using brenlo::testing::LbSim;
using brenlo::testing::run;
using brenlo::testing::runOrThrow;

constexpr const char* kLb = "10.77.0.1";
constexpr const char* kApp = "10.77.0.2";
constexpr uint64_t kIdA = 0x2b8ee1d4db0c51c4ULL;
constexpr uint64_t kIdB = 0x00000000000beef1ULL;

std::string ingressOf(uint64_t id) {
    return "tni-" + toBase60(id);
}
std::string egressOf(uint64_t id) {
    return "tno-" + toBase60(id);
}

bool linkExists(const std::string& name) {
    return run("ip link show dev " + name + " 2>/dev/null").status == 0;
}

uint64_t counter(const std::string& dev, const std::string& name) {
    return std::stoull(readFile("/sys/class/net/" + dev + "/statistics/" + name));
}

size_t countLines(const std::string& text, const std::string& line) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(line, at)) != std::string::npos; at += line.size()) ++n;
    return n;
}

// What the load balancer sends for one inner packet of endpoint paxuId.
Bytes geneveDatagram(uint64_t paxuId, const Bytes& inner, uint32_t cookie = 0xc0ffee01) {
    uint16_t protocol = (inner[0] >> 4) == 6 ? 0x86DD : 0x0800;
    return brenlo::testing::concat(
        brenlo::testing::geneveHeader(
            brenlo::testing::providerOptions(paxuId, 0x1122334455667788, cookie), 0x1234, protocol),
        inner);
}

// A datagram that came back to the load balancer, outer headers parsed.
struct Returned {
    std::string src, dst;
    uint16_t srcPort = 0, dstPort = 0, udpChecksum = 0;
    uint8_t ttl = 0;
    Bytes payload;  // GENEVE header and inner packet
};

std::optional<Returned> returned(const std::optional<Bytes>& packet) {
    if (!packet || packet->size() < 28) return std::nullopt;
    const Bytes& p = *packet;
    size_t ipLen = (p[0] & 0x0f) * 4u;
    if (p.size() < ipLen + 8) return std::nullopt;
    auto addr = [&](size_t at) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &p[at], text, sizeof text);
        return std::string(text);
    };
    auto be16 = [&](size_t at) { return static_cast<uint16_t>(p[at] << 8 | p[at + 1]); };
    Returned r;
    r.src = addr(12);
    r.dst = addr(16);
    r.ttl = p[8];
    r.srcPort = be16(ipLen);
    r.dstPort = be16(ipLen + 2);
    r.udpChecksum = be16(ipLen + 6);
    r.payload.assign(p.begin() + static_cast<long>(ipLen) + 8, p.end());
    return r;
}

Bytes headerOf(const Bytes& datagram, const Bytes& inner) {
    return Bytes(datagram.begin(), datagram.end() - static_cast<long>(inner.size()));
}

// Checks a datagram that came back for the flow sent from srcPort with header
// and returns the inner packet behind the header (empty when checks failed).
Bytes checkReturn(const std::optional<Returned>& back, uint16_t srcPort, const Bytes& header) {
    if (!back) {
        ADD_FAILURE() << "nothing came back";
        return {};
    }
    EXPECT_EQ(back->src, kApp);
    EXPECT_EQ(back->dst, kLb);
    EXPECT_EQ(back->srcPort, srcPort);
    EXPECT_EQ(back->dstPort, 6081);
    EXPECT_EQ(back->ttl, 2);
    EXPECT_EQ(back->udpChecksum, 0);
    if (back->payload.size() < header.size() ||
        !std::equal(header.begin(), header.end(), back->payload.begin())) {
        ADD_FAILURE() << "not behind the flow's GENEVE header";
        return {};
    }
    return Bytes(back->payload.begin() + static_cast<long>(header.size()), back->payload.end());
}

class E2e : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(brenlo::testing::inPrivateNetns()) << "needs root in private namespaces";
        // Named namespaces and the example hook's records live in a /run of
        // this test's own mount namespace.
        runOrThrow("mount -t tmpfs skelder-e2e /run && mkdir /run/netns");
        // A sysfs of this network namespace, for the interfaces' counters.
        runOrThrow("mount -t sysfs skelder-e2e /sys");
        brenlo::testing::linkUp("lo");
        lb_ = std::make_unique<LbSim>(kApp, kLb);
        // The pairs' devices without IPv6 send nothing of their own
        // (listener reports, router solicitations), which would count as
        // traffic and keep an idle pair.
        runOrThrow("sysctl -qw net.ipv6.conf.default.disable_ipv6=1");

        char pattern[] = "/tmp/skelder-e2e-hook-XXXXXX";
        dir_ = mkdtemp(pattern);
        hookLog_ = dir_ + "/hooks.log";
        writeHook("");
    }

    void TearDown() override {
        skelder_.reset();
        lb_.reset();
        run("umount -l /run");
        run("umount -l /sys");
        run("rm -rf " + dir_);
    }

    // The hook logs its arguments and then configures the stack with the
    // example hook; `before` runs first.
    void writeHook(const std::string& before) {
        std::ofstream(dir_ + "/hook.sh") << "#!/bin/sh\n"
                                         << before << "\necho \"$@\" >>" << hookLog_
                                         << "\nexec /bin/sh " << EXAMPLE_HOOK << " \"$@\"\n";
    }
    std::string hook() const { return "/bin/sh " + dir_ + "/hook.sh"; }
    std::string hookLog() const { return readFile(hookLog_); }

    void start(std::vector<std::string> args) {
        skelder_ = std::make_unique<SkelderProcess>(std::move(args));
        // Ready once its receivers are bound.
        ASSERT_TRUE(eventually([] {
            return run("ss -Hlun 'sport = 6081' | grep -q .").status == 0;
        })) << skelder_->err();
    }

    void stopAndExpectCleanEnd() {
        skelder_->interrupt();
        auto status = skelder_->waitExit(15s);
        ASSERT_TRUE(status.has_value()) << "still running after SIGINT";
        EXPECT_EQ(*status, 0) << skelder_->err();
        std::string out = skelder_->out();
        size_t down = out.find("Shutting down...\n");
        ASSERT_NE(down, std::string::npos) << out;
        EXPECT_TRUE(out.ends_with("Shutdown complete.\n")) << out;
        EXPECT_EQ(run("ip -o link show | grep -E 'tn[io]-'").output, "");
    }

    // An HTTP client, here or in the load balancer's namespace.
    std::string curl(const std::string& url, bool fromLb = false) {
        std::string command = "curl -sS -i -m 5 " + url;
        auto r = fromLb ? lb_->netns().exec(command) : run(command);
        EXPECT_EQ(r.status, 0) << url;
        return r.output;
    }

    std::unique_ptr<LbSim> lb_;
    std::unique_ptr<SkelderProcess> skelder_;
    std::string dir_, hookLog_;
};

TEST_F(E2e, PacketsGoThroughThePairAndComeBackReEncapsulated) {
    start({"-c", hook(), "-r", hook(), "--udpthreads", "2", "--tunthreads", "2"});
    const std::string in = ingressOf(kIdA), out = egressOf(kIdA);

    // Through the pair: in on tni, forwarded by the stack out of tno.
    Bytes through = brenlo::testing::ipv4Packet("192.0.2.10", "198.51.100.20", 1);
    Bytes datagram = geneveDatagram(kIdA, through);
    lb_->send(40001, datagram);
    // A device appears before its flags and MTU are set.
    auto configured = [](const std::string& dev) {
        const std::string link = run("ip -o link show dev " + dev + " 2>/dev/null").output;
        return link.find(",UP") != std::string::npos &&
               link.find(" mtu 8500 ") != std::string::npos;
    };
    ASSERT_TRUE(eventually([&] { return configured(in) && configured(out); }))
        << run("ip -o link show").output;

    for (const std::string& dev : {in, out}) {
        EXPECT_EQ(runOrThrow("ip -o -4 addr show dev " + dev), "");
        EXPECT_EQ(runOrThrow("ip -o -6 addr show dev " + dev + " scope global"), "");
    }

    Bytes inner = checkReturn(returned(lb_->receive(3s)), 40001, headerOf(datagram, through));
    ASSERT_GE(inner.size(), 20u) << skelder_->err();
    EXPECT_EQ(Bytes(inner.begin() + 12, inner.begin() + 20),
              Bytes(through.begin() + 12, through.begin() + 20));

    // Exactly the inner packets reach the ingress interface.
    const int n = 5;
    uint64_t rxBefore = counter(in, "rx_packets");
    for (int i = 0; i < n; ++i) lb_->send(40001, datagram);
    for (int i = 0; i < n; ++i) ASSERT_TRUE(lb_->receive(3s).has_value()) << i;
    usleep(200 * 1000);
    EXPECT_EQ(counter(in, "rx_packets"), rxBefore + n);

    // A reply that the stack itself sends leaves through tni and comes back
    // with the header of its own flow, from that flow's source port.
    brenlo::testing::LoopbackAddress address("203.0.113.1/32");
    runOrThrow("ip route add 192.0.2.0/24 dev " + in);
    Bytes echo = brenlo::testing::ipv4Packet("192.0.2.10", "203.0.113.1", 1);
    Bytes echoDatagram = geneveDatagram(kIdA, echo, 0xc0ffee02);
    lb_->drain();
    lb_->send(40002, echoDatagram);
    inner = checkReturn(returned(lb_->receive(3s)), 40002, headerOf(echoDatagram, echo));
    ASSERT_GE(inner.size(), 21u);
    EXPECT_EQ(inner[20], 0) << "an echo reply";
    EXPECT_EQ(Bytes(inner.begin() + 12, inner.begin() + 16),
              Bytes(echo.begin() + 16, echo.begin() + 20));

    // A flow that never came from the load balancer goes out of tno and no further.
    runOrThrow("ip route add 198.51.100.99/32 dev " + out);
    uint64_t txBefore = counter(out, "tx_packets");
    lb_->drain();
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(9);
    inet_pton(AF_INET, "198.51.100.99", &dst.sin_addr);
    ASSERT_EQ(sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 1);
    close(fd);
    EXPECT_TRUE(eventually([&] { return counter(out, "tx_packets") > txBefore; }));
    EXPECT_FALSE(lb_->receive(1s).has_value());

    stopAndExpectCleanEnd();
}

TEST_F(E2e, HealthCheckOverTcpFromThePeerAndOverLoopback) {
    start({"-p", "8080", "-c", hook(), "-r", hook()});
    lb_->send(40001,
              geneveDatagram(kIdA, brenlo::testing::ipv4Packet("192.0.2.10", "198.51.100.20", 1)));
    // Came back: the flow is recorded.
    ASSERT_TRUE(lb_->receive(3s).has_value());

    for (std::string answer : {curl("http://10.77.0.2:8080/", true), curl("http://127.0.0.1:8080/"),
                               curl("http://[::1]:8080/")}) {
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\nCache-Control: max-age=0, no-cache\n\n"))
            << answer;
        EXPECT_NE(answer.find("IPv4 flow cache now contains 1 records - 0 were just purged."),
                  std::string::npos)
            << answer;
        EXPECT_TRUE(answer.ends_with("\n</body></html>")) << answer;
    }
    EXPECT_NE(skelder_->out().find("New interface " + ingressOf(kIdA)), std::string::npos);
    stopAndExpectCleanEnd();
}

TEST_F(E2e, SimpleHealthAnswerOnTheLow16BitsOfThePort) {
    start({"-s", "-d", "-p", "70000"});  // 70000 & 0xffff = 4464
    auto answer = curl("http://127.0.0.1:4464/");
    EXPECT_EQ(answer, healthAnswer(true, false, ""));
    EXPECT_EQ(answer.size(), 149u);
    EXPECT_NE(skelder_->err().find(": Processing a health check client for ::ffff:127.0.0.1\n"),
              std::string::npos)
        << skelder_->err();
    stopAndExpectCleanEnd();
}

TEST_F(E2e, DebugLinesAndHexDumpsGoWhereTheOptionsSay) {
    struct Case {
        std::vector<std::string> options;
        bool debugLines, hexDumps;
    } cases[] = {
        {{"-d"}, true, false},
        {{"-x"}, false, true},  // level 2, but the debug lines stay discarded
        {{"-x", "-d"}, true, true},
    };
    uint16_t port = 44000;
    for (const Case& c : cases) {
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"--udpthreads", "1", "--tunthreads", "1"});
        start(args);
        lb_->send(port++, geneveDatagram(
                              kIdA, brenlo::testing::ipv4Packet("192.0.2.10", "198.51.100.20", 1)));
        ASSERT_TRUE(eventually([&] { return linkExists(ingressOf(kIdA)); }));
        stopAndExpectCleanEnd();
        std::string err = skelder_->err();
        EXPECT_EQ(err.find(": QUARN : Received a packet of ") != std::string::npos, c.debugLines)
            << c.options[0] << err;
        EXPECT_EQ(err.find(": QUARN Packet: 0000: ") != std::string::npos, c.hexDumps)
            << c.options[0] << err;
    }
}

TEST_F(E2e, HooksRunOncePerPairOnCreationIdleRemovalAndShutdown) {
    start({"-t", "1", "-p", "8082", "-c", hook(), "-r", hook(), "--udpthreads", "4", "--tunthreads",
           "2"});
    const Bytes inner = brenlo::testing::ipv4Packet("192.0.2.10", "198.51.100.20", 1);
    auto createBoth = [&] {
        std::vector<uint16_t> ports;
        for (uint16_t port = 41000; port < 41016; ++port) ports.push_back(port);
        lb_->sendFromPorts(ports, geneveDatagram(kIdA, inner));
        lb_->send(42000, geneveDatagram(kIdB, inner));
    };
    const std::string createA =
        "CREATE " + ingressOf(kIdA) + " " + egressOf(kIdA) + " 02b8ee1d4db0c51c4\n";
    const std::string createB =
        "CREATE " + ingressOf(kIdB) + " " + egressOf(kIdB) + " 000000000000beef1\n";
    const std::string destroyA = "DESTROY" + createA.substr(6);
    const std::string destroyB = "DESTROY" + createB.substr(6);

    // First datagrams from many source ports at once: one pair, one hook.
    createBoth();
    ASSERT_TRUE(eventually([&] { return countLines(hookLog(), createB) == 1; }, 20s))
        << hookLog() << skelder_->err();
    usleep(500 * 1000);
    EXPECT_EQ(countLines(hookLog(), createA), 1u) << hookLog();
    EXPECT_EQ(countLines(skelder_->out(), "New interface " + ingressOf(kIdA)), 1u);

    // Idle for longer than -t: the sweep that a health client runs removes
    // both pairs, each after its destroy hook. Clients come until it has
    // (a pair is idle a second after its last packet, whenever that was).
    std::string answers;
    ASSERT_TRUE(eventually(
        [&] {
            answers += curl("http://127.0.0.1:8082/");
            return countLines(hookLog(), destroyA) > 0 && countLines(hookLog(), destroyB) > 0;
        },
        20s))
        << hookLog() << answers;
    EXPECT_NE(answers.find("The interface pair " + ingressOf(kIdA) + " and " + egressOf(kIdA) +
                           " have timed out and are being deleted."),
              std::string::npos)
        << answers;
    EXPECT_EQ(countLines(hookLog(), destroyA), 1u) << hookLog();
    EXPECT_EQ(countLines(hookLog(), destroyB), 1u) << hookLog();
    EXPECT_FALSE(linkExists(ingressOf(kIdA)));
    EXPECT_FALSE(linkExists(egressOf(kIdB)));

    // They come back with the next datagrams; SIGINT destroys every pair.
    createBoth();
    ASSERT_TRUE(eventually(
        [&] { return countLines(hookLog(), createA) == 2 && countLines(hookLog(), createB) == 2; },
        20s))
        << hookLog();
    stopAndExpectCleanEnd();
    EXPECT_EQ(countLines(hookLog(), destroyA), 2u) << hookLog();
    EXPECT_EQ(countLines(hookLog(), destroyB), 2u) << hookLog();
    std::string out = skelder_->out();
    size_t down = out.find("Shutting down...");
    EXPECT_GT(out.find("Removing interface " + ingressOf(kIdA), down), down) << out;
    EXPECT_GT(out.find("Removing interface " + ingressOf(kIdB), down), down) << out;
}

TEST_F(E2e, SigintDuringASlowCreateHookStillShutsDown) {
    const std::string started = dir_ + "/started";
    writeHook("if [ \"$1\" = CREATE ]; then echo $$ >" + started + "; sleep 3; fi");
    start({"-c", hook(), "-r", hook()});
    lb_->send(40001,
              geneveDatagram(kIdA, brenlo::testing::ipv4Packet("192.0.2.10", "198.51.100.20", 1)));
    ASSERT_TRUE(eventually([&] { return !readFile(started).empty(); }));
    pid_t hookShell = std::stoi(readFile(started));

    stopAndExpectCleanEnd();
    EXPECT_NE(kill(hookShell, 0), 0) << "the hook outlived the program";
}

TEST_F(E2e, SigintDuringASlowDestroyHookAtIdleRemovalWaitsForTheHook) {
    const std::string started = dir_ + "/started", finished = dir_ + "/finished";
    writeHook("if [ \"$1\" = DESTROY ]; then echo $$ >" + started + "; sleep 2; echo done >" +
              finished + "; fi");
    start({"-t", "1", "-p", "8084", "-c", hook(), "-r", hook()});
    lb_->send(40001,
              geneveDatagram(kIdA, brenlo::testing::ipv4Packet("192.0.2.10", "198.51.100.20", 1)));
    ASSERT_TRUE(eventually([&] { return countLines(hookLog(), "CREATE ") == 1; }));
    sleep(2);
    // A client's sweep removes the idle pair; the main thread then waits for
    // the destroy hook when the SIGINT comes. Whatever the stack itself sends
    // out of the fresh devices (IPv6 link-local chatter) counts as traffic,
    // so one sweep may still find the pair busy: clients come until one
    // sweep has started the hook.
    sockaddr_in health{};
    health.sin_family = AF_INET;
    health.sin_port = htons(8084);
    inet_pton(AF_INET, "127.0.0.1", &health.sin_addr);
    std::vector<int> clients;
    ASSERT_TRUE(eventually([&] {
        if (!readFile(started).empty()) return true;
        const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        clients.push_back(client);
        connect(client, reinterpret_cast<sockaddr*>(&health), sizeof health);
        usleep(300 * 1000);
        return !readFile(started).empty();
    }));
    const pid_t hookShell = std::stoi(readFile(started));

    stopAndExpectCleanEnd();
    EXPECT_EQ(readFile(finished), "done\n") << "the program did not wait for the hook";
    EXPECT_NE(kill(hookShell, 0), 0) << "the hook outlived the program";
    EXPECT_EQ(countLines(hookLog(), "DESTROY "), 1u) << hookLog();
    for (int client : clients) close(client);
}

TEST_F(E2e, GarbageFromTheNetworkLeavesItRunningAndHealthy) {
    start({"-s", "-p", "8083", "--udpthreads", "2"});
    std::mt19937 random(6081);
    Bytes valid = geneveDatagram(
        kIdA, brenlo::testing::ipv4Packet("192.0.2.10", "198.51.100.20", 17, 1000, 53));
    std::vector<std::pair<uint16_t, Bytes>> burst;
    for (size_t len = 0; len < valid.size(); ++len)
        burst.emplace_back(43000, Bytes(valid.begin(), valid.begin() + static_cast<long>(len)));
    for (int i = 0; i < 2000; ++i) {
        Bytes junk(random() % 300);
        for (auto& b : junk) b = static_cast<uint8_t>(random());
        if (i % 2 && junk.size() > 8) std::copy(valid.begin(), valid.begin() + 8, junk.begin());
        burst.emplace_back(43001, std::move(junk));
    }
    for (const auto& d : burst) lb_->send(d.first, d.second);
    usleep(500 * 1000);
    ASSERT_TRUE(skelder_->running()) << skelder_->err();
    EXPECT_EQ(curl("http://127.0.0.1:8083/"), healthAnswer(true, false, ""));
    stopAndExpectCleanEnd();
}

}  // namespace
}  // namespace skelder_e2e
