// The example hook, as skelder calls it, in a private network and mount
// namespace with a /run of its own: the routing table of each endpoint. First
// on its own, then under the real binary: killed and started again, and shut
// down while slow or hanging create hooks run.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "lb_sim.h"
#include "netns.h"
#include "packets.h"
#include "utils.h"

namespace {

using brenlo::testing::run;
using brenlo::testing::runOrThrow;
using skelder_e2e::eventually;
using skelder_e2e::SkelderProcess;
using namespace std::chrono_literals;

struct Endpoint {
    std::string in, out, id;
};

Endpoint endpoint(uint64_t paxuId) {
    char id[24];
    std::snprintf(id, sizeof id, "%017lx", static_cast<unsigned long>(paxuId));
    return {"tni-" + toBase60(paxuId), "tno-" + toBase60(paxuId), id};
}

std::string hookLine(const char* op, const Endpoint& e) {
    return std::string("/bin/sh ") + EXAMPLE_HOOK + " " + op + " " + e.in + " " + e.out + " " +
           e.id;
}

// The table that the rule for traffic from `in` points at ("" when none).
std::string tableOf(const std::string& in) {
    std::string table = run("ip -4 rule show iif " + in + " | sed -n 's/.*lookup //p'").output;
    if (!table.empty() && table.back() == '\n') table.pop_back();
    return table;
}

// How many rules of one family ("-4" or "-6") send traffic from `in` to a table.
int rulesOf(const char* family, const std::string& in) {
    return std::stoi(run(std::string("ip ") + family + " rule show iif " + in + " | wc -l").output);
}

// The device of the default route of a table ("" when none).
std::string defaultRoute(const std::string& table) {
    return run("ip -4 route show table " + table +
               " 2>&1 | sed -n 's/^default dev \\([^ ]*\\).*/\\1/p'")
        .output;
}

// Where the hook keeps the records of the calling thread's network namespace.
std::string recordsOfThisNamespace() {
    std::string inode = runOrThrow("stat -L -c %i /proc/self/ns/net");
    if (!inode.empty() && inode.back() == '\n') inode.pop_back();
    return "/run/skelder-tunnel-hook/" + inode;
}

class ExampleHook : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(brenlo::testing::inPrivateNetns()) << "needs root in private namespaces";
        runOrThrow("mount -t tmpfs skelder-hook-test /run");
    }
    // The tests of this program share one network namespace: what a test
    // leaves (its persistent devices, the rules of endpoints that got no
    // DESTROY, also of those whose interface is gone) goes before the next
    // one starts.
    void TearDown() override {
        for (const std::string& dev : devices_) run("ip link del " + dev);
        run(R"(for f in -4 -6; do
                   ip $f rule show | awk '/ iif tni-/ { print "rule del pref " $1 + 0 }' |
                   ip $f -force -batch - 2>/dev/null
               done)");
        run("umount -l /run");
    }

    void makeDevices(const Endpoint& e) {
        for (const std::string& dev : {e.in, e.out}) {
            runOrThrow("ip tuntap add dev " + dev + " mode tun && ip link set " + dev + " up");
            devices_.push_back(dev);
        }
    }

private:
    std::vector<std::string> devices_;
};

TEST_F(ExampleHook, EndpointsSharingTheLow24BitsGetTablesOfTheirOwn) {
    const Endpoint a = endpoint(0x1000000abcdefULL), b = endpoint(0x2000000abcdefULL);
    makeDevices(a);
    makeDevices(b);
    ASSERT_EQ(run(hookLine("CREATE", a)).status, 0);
    ASSERT_EQ(run(hookLine("CREATE", b)).status, 0);
    const std::string tableA = tableOf(a.in), tableB = tableOf(b.in);
    ASSERT_FALSE(tableA.empty());
    ASSERT_FALSE(tableB.empty());
    EXPECT_NE(tableA, tableB);
    EXPECT_EQ(defaultRoute(tableA), a.out + "\n");
    EXPECT_EQ(defaultRoute(tableB), b.out + "\n");

    // The second one going leaves the first one's rule and route alone.
    ASSERT_EQ(run(hookLine("DESTROY", b)).status, 0);
    EXPECT_EQ(tableOf(b.in), "");
    EXPECT_EQ(tableOf(a.in), tableA);
    EXPECT_EQ(defaultRoute(tableA), a.out + "\n");

    // Its number is free again and goes to the next endpoint.
    const Endpoint c = endpoint(0x3000000abcdefULL);
    makeDevices(c);
    ASSERT_EQ(run(hookLine("CREATE", c)).status, 0);
    EXPECT_EQ(tableOf(c.in), tableB);
    EXPECT_EQ(defaultRoute(tableB), c.out + "\n");
}

TEST_F(ExampleHook, EndpointsCreatedAtOnceGetDistinctTables) {
    std::vector<Endpoint> endpoints;
    std::string together;
    for (uint64_t n = 1; n <= 12; ++n) {
        endpoints.push_back(endpoint(n << 40 | 0x77));
        makeDevices(endpoints.back());
        together += hookLine("CREATE", endpoints.back()) + " & ";
    }
    ASSERT_EQ(run(together + "wait").status, 0);
    std::vector<std::string> tables;
    for (const Endpoint& e : endpoints) tables.push_back(tableOf(e.in));
    std::sort(tables.begin(), tables.end());
    EXPECT_EQ(std::unique(tables.begin(), tables.end()), tables.end());
    EXPECT_EQ(tables.front(), "1000");
    EXPECT_EQ(tables.back(), "1011");
}

TEST_F(ExampleHook, AnIngressDeletedDuringItsCreateLeavesNoRuleBehind) {
    const Endpoint a = endpoint(0xa1), b = endpoint(0xb1);
    makeDevices(a);
    makeDevices(b);
    // A stand-in `ip` holds a's first rule back until told to go on (or the
    // test has ended), whether the rule comes as arguments or in a batch on
    // standard input.
    const std::string dir = "/run/skelder-hook-test-ip";
    std::string realIp = runOrThrow("command -v ip");
    realIp.pop_back();
    runOrThrow("mkdir -p " + dir);
    std::ofstream(dir + "/ip") << "#!/bin/sh\nhold='rule add iif " << a.in << " '\ndir=" << dir
                               << "\nreal=" << realIp << "\ntest=" << ::getpid() << R"(
batch=
case " $* " in *" -batch "*) batch=$(cat) ;; esac
case "$* $batch" in *"$hold"*)
    touch "$dir/held"
    while [ ! -e "$dir/go" ] && kill -0 "$test"; do sleep 0.05; done ;;
esac
printf '%s\n' "$batch" | "$real" "$@"
)";
    runOrThrow("chmod +x " + dir + "/ip");
    // Runs the example hook in the background with the stand-in first on the
    // path; <dir>/<name> appears when it has ended.
    auto background = [&](const char* op, const Endpoint& e, const std::string& name) {
        runOrThrow("{ PATH=" + dir + ":$PATH " + hookLine(op, e) + "; touch " + dir + "/" + name +
                   "; } >/dev/null 2>&1 &");
    };
    background("CREATE", a, "a-done");
    ASSERT_TRUE(eventually([&] { return run("test -e " + dir + "/held").status == 0; }));

    // a's ingress interface goes while its CREATE runs; b's CREATE comes.
    runOrThrow("ip link del " + a.in);
    background("CREATE", b, "b-done");
    // Done at once unless it waits for a's CREATE to let the lock go.
    static_cast<void>(
        eventually([&] { return run("test -e " + dir + "/b-done").status == 0; }, 2s));
    runOrThrow("touch " + dir + "/go");
    ASSERT_TRUE(eventually([&] {
        return run("test -e " + dir + "/a-done && test -e " + dir + "/b-done").status == 0;
    }));

    ASSERT_EQ(run(hookLine("DESTROY", a)).status, 0);
    EXPECT_EQ(rulesOf("-4", a.in), 0);
    EXPECT_EQ(rulesOf("-6", a.in), 0);
    EXPECT_EQ(defaultRoute(tableOf(b.in)), b.out + "\n");
}

TEST_F(ExampleHook, NoFreeTableFailsLoudlyAndAddsNoRule) {
    // Every number of the range is held by a live endpoint (its ingress
    // interface exists).
    const std::string records = recordsOfThisNamespace();
    runOrThrow("mkdir -p " + records);
    for (int table = 1000; table <= 1999; ++table)
        std::ofstream(records + "/" + std::to_string(table) + "-held") << table << " lo\n";
    const Endpoint e = endpoint(0xfeed);
    makeDevices(e);
    const auto result = run(hookLine("CREATE", e) + " 2>&1");
    EXPECT_NE(result.status, 0);
    EXPECT_EQ(result.output,
              "tunnel-hook: no free routing table in 1000-1999 for " + e.in + " (" + e.id + ")\n");
    EXPECT_EQ(tableOf(e.in), "");
}

// Where an earlier version of the hook kept the records of every namespace.
constexpr const char* kEarlierRecords = "/run/skelder-tunnel-hook";

// Every record of every namespace, one path a line (the hook's lock and
// bookkeeping files start with a dot).
std::string allRecords() {
    return run("find /run/skelder-tunnel-hook -type f ! -name '.*' | sort").output;
}

// A rule per family from the endpoint's ingress interface to the table, with
// a default route out of its egress interface when that exists.
void addRouting(const Endpoint& e, int table) {
    for (const char* family : {"-4", "-6"}) {
        const std::string ip = std::string("ip ") + family + " ";
        const std::string t = std::to_string(table);
        runOrThrow(ip + "rule add iif " + e.in + " lookup " + t);
        run(ip + "route replace default dev " + e.out + " table " + t + " 2>/dev/null");
    }
}

// The routing that the earlier version set up for an endpoint: its record and
// its rules and routes.
void routeAsTheEarlierHookDid(const Endpoint& e, int table) {
    runOrThrow(std::string("mkdir -p ") + kEarlierRecords);
    std::ofstream(std::string(kEarlierRecords) + "/" + e.id) << table << " " << e.in << "\n";
    addRouting(e, table);
}

TEST_F(ExampleHook, RecordsOfTheEarlierLayoutAreTakenOverInTheirOwnNamespaceOnly) {
    // Two live endpoints of this namespace (tables 1000 and 1002), one whose
    // ingress interface is gone but whose rule is here (1003), and one of
    // another namespace: no interface and no rule here (1001).
    const Endpoint first = endpoint(0xe1), second = endpoint(0xe2), gone = endpoint(0xe3);
    const Endpoint elsewhere = endpoint(0xe4);
    makeDevices(first);
    makeDevices(second);
    routeAsTheEarlierHookDid(first, 1000);
    routeAsTheEarlierHookDid(second, 1002);
    routeAsTheEarlierHookDid(gone, 1003);
    const std::string elsewhereRecord = std::string(kEarlierRecords) + "/" + elsewhere.id;
    std::ofstream(elsewhereRecord) << "1001 " << elsewhere.in << "\n";

    // A new endpoint takes the lowest number that no endpoint of this
    // namespace holds; the record whose interface is gone is given back.
    const Endpoint newcomer = endpoint(0xe5);
    makeDevices(newcomer);
    ASSERT_EQ(run(hookLine("CREATE", newcomer)).status, 0);
    EXPECT_EQ(tableOf(newcomer.in), "1001");
    EXPECT_EQ(defaultRoute("1000"), first.out + "\n");
    EXPECT_EQ(rulesOf("-4", gone.in) + rulesOf("-6", gone.in), 0);
    EXPECT_EQ(run("cat " + elsewhereRecord).output, "1001 " + elsewhere.in + "\n");

    // Their DESTROYs find them; the other namespace's record stays.
    for (const Endpoint& e : {first, second, newcomer}) {
        ASSERT_EQ(run(hookLine("DESTROY", e)).status, 0);
        EXPECT_EQ(rulesOf("-4", e.in) + rulesOf("-6", e.in), 0) << e.id;
    }
    EXPECT_EQ(allRecords(), elsewhereRecord + "\n");
    EXPECT_EQ(run("ip -4 route show table all | grep 'table 1'").output, "");
}

TEST_F(ExampleHook, RulesWithoutARecordHoldTheirTableUntilTheirEndpointGoes) {
    // What an earlier version left behind when a CREATE in another namespace
    // gave back this namespace's records: its lock file, a live endpoint's
    // rules and route (table 1000), and the rules of one whose interface has
    // gone since (1001); no record of either.
    runOrThrow(std::string("mkdir -p ") + kEarlierRecords + " && touch " + kEarlierRecords +
               "/.lock");
    const Endpoint live = endpoint(0xf1), gone = endpoint(0xf2), newcomer = endpoint(0xf3);
    makeDevices(live);
    makeDevices(newcomer);
    addRouting(live, 1000);
    addRouting(gone, 1001);

    ASSERT_EQ(run(hookLine("CREATE", newcomer)).status, 0);
    EXPECT_EQ(tableOf(newcomer.in), "1001");
    EXPECT_EQ(defaultRoute("1000"), live.out + "\n");
    EXPECT_EQ(rulesOf("-4", gone.in) + rulesOf("-6", gone.in), 0);

    // Its DESTROY finds no record and takes down what leads from its ingress.
    ASSERT_EQ(run(hookLine("DESTROY", live)).status, 0);
    EXPECT_EQ(rulesOf("-4", live.in) + rulesOf("-6", live.in), 0);
    EXPECT_EQ(defaultRoute("1000"), "");
    EXPECT_EQ(defaultRoute("1001"), newcomer.out + "\n");
}

TEST_F(ExampleHook, NamelessRecordsOfTheEarlierLayoutStayHeldUntilTheirDestroy) {
    // Records of a still earlier version, without an interface name, straight
    // under the top directory: one of an endpoint of this namespace, whose
    // rules are here (1000), and one of another namespace's (1001).
    const Endpoint mine = endpoint(0xd1), newcomer = endpoint(0xd3), next = endpoint(0xd4);
    const std::string top = kEarlierRecords;
    runOrThrow("mkdir -p " + top);
    std::ofstream(top + "/" + mine.id) << "1000\n";
    std::ofstream(top + "/0000000000000d2d2") << "1001\n";
    makeDevices(mine);
    makeDevices(newcomer);
    makeDevices(next);
    addRouting(mine, 1000);

    ASSERT_EQ(run(hookLine("CREATE", newcomer)).status, 0);
    EXPECT_EQ(tableOf(newcomer.in), "1002");
    EXPECT_EQ(defaultRoute("1000"), mine.out + "\n");

    // Its DESTROY takes its record and routing; the other stays held.
    ASSERT_EQ(run(hookLine("DESTROY", mine)).status, 0);
    EXPECT_EQ(rulesOf("-4", mine.in) + rulesOf("-6", mine.in), 0);
    ASSERT_EQ(run(hookLine("CREATE", next)).status, 0);
    EXPECT_EQ(tableOf(next.in), "1000");
    EXPECT_EQ(allRecords().find(top + "/" + mine.id + "\n"), std::string::npos) << allRecords();
    EXPECT_NE(allRecords().find(top + "/0000000000000d2d2\n"), std::string::npos) << allRecords();
}

TEST_F(ExampleHook, NumbersThatThisHookDoesNotWriteAreLeftAloneAndSaid) {
    // Records of gone interfaces, which a CREATE gives back, but with numbers
    // that `ip` reads otherwise ("01000" is octal for 512, table 0 means every
    // table) or that lie outside the range.
    const std::string records = recordsOfThisNamespace();
    runOrThrow("mkdir -p " + records);
    const std::vector<std::string> texts{"01000 tni-g1", "0 tni-g2", "2500 tni-g3", "1000x tni-g4",
                                         "00 tni-g5"};
    std::vector<std::string> files;
    for (const std::string& text : texts) {
        files.push_back(records + "/0000000000000ab0" + std::to_string(files.size()));
        std::ofstream(files.back()) << text << "\n";
    }
    // What giving them back would take down.
    brenlo::testing::linkUp("lo");
    runOrThrow("ip route add 198.51.100.0/24 dev lo table 512");
    runOrThrow("ip route add 198.51.100.0/24 dev lo table 2500");
    runOrThrow("ip route add 198.51.100.0/24 dev lo");
    const Endpoint newcomer = endpoint(0xf00);
    makeDevices(newcomer);
    const std::string before = run("ip -4 route show table all").output;

    const auto result = run(hookLine("CREATE", newcomer) + " 2>&1 >/dev/null");
    EXPECT_EQ(result.status, 0);
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(run("cat " + files[i]).output, texts[i] + "\n");
        EXPECT_NE(result.output.find(files[i]), std::string::npos) << result.output;
    }
    EXPECT_EQ(tableOf(newcomer.in), "1000");
    std::string after = run("ip -4 route show table all | grep -v 'table 1000'").output;
    EXPECT_EQ(after, before);
    // Should table 0 have been flushed, the next test gets its loopback back.
    run("ip link set lo down; ip link set lo up");
}

// Commands that one run of the hook starts while it holds its namespace's
// lock, counted from its system calls (however fast the machine).
int commandsUnderTheLock(const std::string& hookCommand) {
    const std::string log = "/run/skelder-hook-test-strace";
    run("strace -f -qq -e trace=execve,flock -o " + log + " " + hookCommand + " >/dev/null 2>&1");
    std::ifstream in(log);
    bool locked = false;
    int commands = 0;
    for (std::string line; std::getline(in, line);) {
        if (!line.ends_with(" = 0")) continue;
        if (line.find("flock(9, LOCK_EX") != std::string::npos) locked = true;
        if (locked && line.find("execve") != std::string::npos) ++commands;
    }
    std::remove(log.c_str());
    return locked ? commands : -1;
}

TEST_F(ExampleHook, RecordsThatNoInstanceTakesOverCostNothingOnceSeen) {
    if (run("command -v strace >/dev/null").status != 0) GTEST_SKIP() << "needs strace";
    std::vector<Endpoint> endpoints;
    for (uint64_t n = 1; n <= 6; ++n) {
        endpoints.push_back(endpoint(0xc00 + n));
        makeDevices(endpoints.back());
    }
    ASSERT_EQ(run(hookLine("CREATE", endpoints[0])).status, 0);
    const int create = commandsUnderTheLock(hookLine("CREATE", endpoints[1]));
    const int destroy = commandsUnderTheLock(hookLine("DESTROY", endpoints[1]));
    std::printf("commands under the lock: CREATE %d, DESTROY %d\n", create, destroy);
    ASSERT_GT(create, 0);

    // Straight under the top directory: a record of a namespace that is gone
    // (no interface or rule of it anywhere), one without an interface name.
    const std::string top = kEarlierRecords;
    std::ofstream(top + "/0000000000000dd01") << "1500 tni-nowhere\n";
    std::ofstream(top + "/0000000000000dd02") << "1501\n";
    ASSERT_EQ(run(hookLine("CREATE", endpoints[2])).status, 0);  // sees them
    EXPECT_EQ(commandsUnderTheLock(hookLine("CREATE", endpoints[3])), create);
    EXPECT_EQ(commandsUnderTheLock(hookLine("DESTROY", endpoints[3])), destroy);

    // A record of this namespace's that comes later is still taken over.
    routeAsTheEarlierHookDid(endpoints[4], 1600);
    ASSERT_EQ(run(hookLine("CREATE", endpoints[5])).status, 0);
    EXPECT_EQ(tableOf(endpoints[5].in), "1002");
    ASSERT_EQ(run(hookLine("DESTROY", endpoints[4])).status, 0);
    EXPECT_EQ(rulesOf("-4", endpoints[4].in) + rulesOf("-6", endpoints[4].in), 0);
    EXPECT_EQ(allRecords().find(endpoints[4].id), std::string::npos) << allRecords();
}

// skelder runs the example hook through a wrapper that logs "<op> <id>" once
// the example hook has ended; datagrams come from a load balancer stand-in.
class ExampleHookUnderSkelder : public ExampleHook {
protected:
    static constexpr const char* kDir = "/run/skelder-hook-test";

    void SetUp() override {
        ExampleHook::SetUp();
        if (HasFatalFailure()) return;
        runOrThrow(std::string("mkdir -p /run/netns ") + kDir);
        runHook(EXAMPLE_HOOK);
        lb_ = std::make_unique<brenlo::testing::LbSim>();
    }
    // The hook file that the wrapper runs from now on.
    static void runHook(const std::string& file) {
        std::ofstream(std::string(kDir) + "/hook.sh")
            << "/bin/sh " << file << " \"$@\"\necho \"$1 $4\" >>" << kDir << "/done\n";
    }
    void TearDown() override {
        skelder_.reset();
        lb_.reset();
        ExampleHook::TearDown();
    }

    // `createFirst`: shell text that the create hook runs before the example
    // hook, for slow or hanging create hooks.
    void start(const std::string& createFirst = "") {
        const std::string hook = std::string("/bin/sh ") + kDir + "/hook.sh";
        std::string create = hook;
        if (!createFirst.empty()) {
            std::ofstream(std::string(kDir) + "/create.sh")
                << createFirst << "\nexec " << hook << " \"$@\"\n";
            create = std::string("/bin/sh ") + kDir + "/create.sh";
        }
        skelder_ = std::make_unique<SkelderProcess>(
            std::vector<std::string>{"-c", create, "-r", hook, "--udpthreads", "4"});
        ASSERT_TRUE(eventually([] {
            return run("ss -Hlun 'sport = 6081' | grep -q .").status == 0;
        })) << skelder_->err();
    }

    // The first datagram of an endpoint makes its pair and runs CREATE.
    void send(uint64_t paxuId) { send(*lb_, paxuId); }
    static uint16_t portOf(uint64_t paxuId) {
        return static_cast<uint16_t>(40000 + (paxuId & 0xfff));
    }
    static void send(brenlo::testing::LbSim& lb, uint64_t paxuId) {
        lb.send(portOf(paxuId),
                brenlo::testing::concat(
                    brenlo::testing::geneveHeader(brenlo::testing::providerOptions(paxuId, 1, 1)),
                    brenlo::testing::ipv4Packet("192.0.2.10", "198.51.100.20", 1)));
    }

    bool hooksEnded(const std::string& op, size_t count) {
        return eventually([&] {
            std::ifstream log(std::string(kDir) + "/done");
            size_t n = 0;
            for (std::string line; std::getline(log, line);) n += line.starts_with(op + " ");
            return n == count;
        });
    }

    // No record of any namespace but `records` (one path a line), no rule
    // from an ingress interface, no route in the tables 1000-1999; `ip` is
    // "ip" or "ip -n <namespace>".
    static void expectNothingLeft(const std::string& ip = "ip", const std::string& records = "") {
        EXPECT_EQ(allRecords(), records) << "records left";
        const std::string rules = ip + " -4 rule show; " + ip + " -6 rule show";
        EXPECT_EQ(run(rules).output.find("iif"), std::string::npos) << run(rules).output;
        EXPECT_EQ(run("{ " + ip + " -4 route show table all; " + ip +
                      " -6 route show table all; } | grep 'table 1'")
                      .output,
                  "");
    }

    // A second skelder in a network namespace of its own, with a load
    // balancer of its own, started from a thread inside it; it runs the same
    // hook file, and both share this /run.
    struct Neighbour {
        Neighbour() : ns("hookb" + std::to_string(::getpid() % 100000)) {
            brenlo::testing::ThreadInNetns inside(ns.path());
            lb = std::make_unique<brenlo::testing::LbSim>();
            const std::string hook = std::string("/bin/sh ") + kDir + "/hook.sh";
            skelder =
                std::make_unique<SkelderProcess>(std::vector<std::string>{"-c", hook, "-r", hook});
        }
        bool ready() const {
            return eventually(
                [&] { return ns.exec("ss -Hlun 'sport = 6081' | grep -q .").status == 0; });
        }
        std::string ip() const { return "ip -n " + ns.name(); }
        // The device of the default route of the table that an endpoint's rule names.
        std::string defaultRouteOf(uint64_t paxuId) const {
            return run(ip() + " -4 route show table $(" + ip() + " -4 rule show iif " +
                       endpoint(paxuId).in +
                       " | sed -n 's/.*lookup //p') | sed -n 's/^default dev \\([^ ]*\\).*/\\1/p'")
                .output;
        }

        brenlo::testing::NamedNetns ns;
        std::unique_ptr<brenlo::testing::LbSim> lb;
        std::unique_ptr<SkelderProcess> skelder;
    };

    // SIGINT to both instances: every pair gets its DESTROY (`destroys` in
    // all), and neither namespace keeps a rule, route or record.
    void stopBothAndExpectNothingLeft(Neighbour& other, size_t destroys) {
        skelder_->interrupt();
        other.skelder->interrupt();
        ASSERT_EQ(skelder_->waitExit(15s), 0) << skelder_->err();
        ASSERT_EQ(other.skelder->waitExit(15s), 0) << other.skelder->err();
        EXPECT_TRUE(hooksEnded("DESTROY", destroys));
        expectNothingLeft();
        expectNothingLeft(other.ip());
    }

    std::unique_ptr<brenlo::testing::LbSim> lb_;
    std::unique_ptr<SkelderProcess> skelder_;
};

// Per endpoint ID, the hook notices on standard output in their order: "C"
// for each create notice, "D" for each destroy notice.
std::map<std::string, std::string> noticesById(const std::string& out) {
    static const std::string kId = " for PAXU ID ";
    std::map<std::string, std::string> notices;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(kId);
        if (at == std::string::npos) continue;
        notices[line.substr(at + kId.size(), 17)] += line.starts_with("New interface ") ? "C" : "D";
    }
    return notices;
}

// Every endpoint that got a create notice got one destroy notice, after it.
// Returns the number of endpoints.
size_t expectOneDestroyAfterEachCreate(const std::string& out) {
    size_t creates = 0, destroys = 0;
    std::string wrong;  // "<id>:<order>" of each endpoint that broke the rule
    const auto notices = noticesById(out);
    for (const auto& [id, order] : notices) {
        creates += std::count(order.begin(), order.end(), 'C');
        destroys += std::count(order.begin(), order.end(), 'D');
        if (order != "CD") wrong += " " + id + ":" + order;
    }
    EXPECT_EQ(wrong, "") << creates << " CREATE, " << destroys << " DESTROY\n" << out;
    return notices.size();
}

// Returns that came back to a load balancer, counted by the port of the
// endpoint that each one answers.
std::map<uint16_t, int> returnsByPort(brenlo::testing::LbSim& lb) {
    std::map<uint16_t, int> returns;
    while (auto packet = lb.receive(200ms)) {
        const size_t ipLength = ((*packet)[0] & 0x0f) * 4u;
        ++returns[static_cast<uint16_t>((*packet)[ipLength] << 8 | (*packet)[ipLength + 1])];
    }
    return returns;
}

TEST_F(ExampleHookUnderSkelder, InstancesInTwoNamespacesSharingRunKeepTheirOwnTables) {
    Neighbour other;
    start();
    ASSERT_TRUE(other.ready()) << other.skelder->err();

    // This instance's first endpoint, the other's, then this one's second.
    const uint64_t first = 0x501, theirs = 0x601, second = 0x502;
    send(first);
    ASSERT_TRUE(hooksEnded("CREATE", 1)) << skelder_->err();
    send(*other.lb, theirs);
    ASSERT_TRUE(hooksEnded("CREATE", 2)) << other.skelder->err();
    send(second);
    ASSERT_TRUE(hooksEnded("CREATE", 3)) << skelder_->err();

    const std::string firstTable = tableOf(endpoint(first).in);
    EXPECT_NE(firstTable, tableOf(endpoint(second).in));
    EXPECT_EQ(defaultRoute(firstTable), endpoint(first).out + "\n");
    EXPECT_EQ(defaultRoute(tableOf(endpoint(second).in)), endpoint(second).out + "\n");
    EXPECT_EQ(other.defaultRouteOf(theirs), endpoint(theirs).out + "\n");

    // Every datagram of every endpoint comes back through its own pair.
    lb_->drain();
    other.lb->drain();
    constexpr int SENT = 30;
    for (int n = 0; n < SENT; ++n) {
        send(first);
        send(second);
        send(*other.lb, theirs);
        std::this_thread::sleep_for(10ms);
    }
    const auto ours = returnsByPort(*lb_), others = returnsByPort(*other.lb);
    const std::map<uint16_t, int> expectedOurs{{portOf(first), SENT}, {portOf(second), SENT}};
    EXPECT_EQ(ours, expectedOurs);
    EXPECT_EQ(others, (std::map<uint16_t, int>{{portOf(theirs), SENT}}));

    stopBothAndExpectNothingLeft(other, 3);
}

// A version of the example hook that kept the records of every namespace
// straight under /run/skelder-tunnel-hook, reduced to what it did there: its
// CREATE first gave back its own record and every named one whose interface
// it did not see, those of other namespaces too (their rules and tables in
// its own namespace).
constexpr const char* kEarlierHook = R"(set -u
op=$1 ingress=$2 egress=$3 id=$4 state=/run/skelder-tunnel-hook
mkdir -p $state && exec 9>$state/.lock && flock 9 || exit 1
case $op in
CREATE)
    links=$(ip -o link show) || exit 1
    for f in $state/*; do
        [ -f $f ] || continue
        read -r table name rest <$f
        [ $f = $state/$id ] && name=$ingress
        [ $f = $state/$id ] || { [ -n "$name" ] && [ -z "$rest" ] &&
            ! printf '%s\n' "$links" | grep -q ": $name[:@]"; } || continue
        for family in -4 -6; do
            ip $family rule del iif $name lookup $table 2>/dev/null
            ip $family route flush table $table 2>/dev/null
        done
        rm $f
    done
    table=$(cat $state/* 2>/dev/null | sort -n | awk '$1 == n { n++ } END { print n }' n=1000)
    echo "$table $ingress" >$state/$id
    for family in -4 -6; do
        ip $family rule add iif $ingress lookup $table
        ip $family route replace default dev $egress table $table
    done ;;
DESTROY)
    read -r table _ <$state/$id || exit 0
    for family in -4 -6; do
        ip $family rule del iif $ingress lookup $table
        ip $family route flush table $table
    done
    rm $state/$id ;;
esac
)";

TEST_F(ExampleHookUnderSkelder, AnUpgradeFromTheEarlierLayoutLeavesNothingAtTheShutdown) {
    // Running the earlier version: five pairs, then a record of another
    // namespace in its directory (1005) and one whose ingress interface is
    // gone but whose rules are here (1006).
    const std::string file = std::string(kDir) + "/tunnel-hook.sh";
    std::ofstream(file) << kEarlierHook;
    runHook(file);
    start();
    for (uint64_t id = 0x701; id <= 0x705; ++id) send(id);
    ASSERT_TRUE(hooksEnded("CREATE", 5)) << skelder_->err();
    std::set<std::string> earlier;
    for (uint64_t id = 0x701; id <= 0x705; ++id) earlier.insert(tableOf(endpoint(id).in));
    ASSERT_EQ(earlier, (std::set<std::string>{"1000", "1001", "1002", "1003", "1004"}));
    const std::string elsewhere = std::string(kEarlierRecords) + "/0000000000000e4e4";
    std::ofstream(elsewhere) << "1005 tni-elsewhere\n";
    routeAsTheEarlierHookDid(endpoint(0xe3e3), 1006);

    // The package manager puts the new version in its place; the DESTROYs of
    // the shutdown run it.
    runOrThrow(std::string("cp ") + EXAMPLE_HOOK + " " + file + ".new && mv " + file + ".new " +
               file);
    skelder_->interrupt();
    ASSERT_EQ(skelder_->waitExit(15s), 0) << skelder_->err();
    EXPECT_TRUE(hooksEnded("DESTROY", 5));
    expectNothingLeft("ip", elsewhere + "\n");

    // Started again, new endpoints get the lowest numbers.
    start();
    for (uint64_t id = 0x711; id <= 0x713; ++id) send(id);
    ASSERT_TRUE(hooksEnded("CREATE", 8)) << skelder_->err();
    std::set<std::string> tables;
    for (uint64_t id = 0x711; id <= 0x713; ++id) tables.insert(tableOf(endpoint(id).in));
    EXPECT_EQ(tables, (std::set<std::string>{"1000", "1001", "1002"}));
    skelder_->interrupt();
    ASSERT_EQ(skelder_->waitExit(15s), 0) << skelder_->err();
    EXPECT_TRUE(hooksEnded("DESTROY", 8));
    expectNothingLeft("ip", elsewhere + "\n");
    EXPECT_EQ(run("cat " + elsewhere).output, "1005 tni-elsewhere\n");
}

TEST_F(ExampleHookUnderSkelder,
       AnUpgradeWithLivePairsInTwoNamespacesKeepsEveryRouteAndLeavesNothing) {
    // Both instances run the earlier version: the other one's CREATE gives
    // back this namespace's records (their interfaces are not there), while
    // their pairs, rules and routes stay.
    const std::string file = std::string(kDir) + "/tunnel-hook.sh";
    std::ofstream(file) << kEarlierHook;
    runHook(file);
    Neighbour other;
    start();
    ASSERT_TRUE(other.ready()) << other.skelder->err();
    const uint64_t first = 0x801, second = 0x802, theirs = 0x901;
    send(first);
    send(second);
    ASSERT_TRUE(hooksEnded("CREATE", 2)) << skelder_->err();
    send(*other.lb, theirs);
    ASSERT_TRUE(hooksEnded("CREATE", 3)) << other.skelder->err();
    ASSERT_EQ(allRecords(), std::string(kEarlierRecords) + "/" + endpoint(theirs).id + "\n")
        << "the stand-in for the earlier version should have given back this namespace's records";

    // The new version in its place; a newcomer on each side.
    runOrThrow(std::string("cp ") + EXAMPLE_HOOK + " " + file + ".new && mv " + file + ".new " +
               file);
    const uint64_t newcomer = 0x803, theirNewcomer = 0x902;
    send(newcomer);
    ASSERT_TRUE(hooksEnded("CREATE", 4)) << skelder_->err();
    send(*other.lb, theirNewcomer);
    ASSERT_TRUE(hooksEnded("CREATE", 5)) << other.skelder->err();

    std::set<std::string> tables;
    for (uint64_t id : {first, second, newcomer}) {
        const std::string table = tableOf(endpoint(id).in);
        EXPECT_EQ(defaultRoute(table), endpoint(id).out + "\n") << endpoint(id).id;
        tables.insert(table);
    }
    EXPECT_EQ(tables.size(), 3u);
    EXPECT_EQ(other.defaultRouteOf(theirs), endpoint(theirs).out + "\n");
    EXPECT_EQ(other.defaultRouteOf(theirNewcomer), endpoint(theirNewcomer).out + "\n");

    stopBothAndExpectNothingLeft(other, 5);
}

TEST_F(ExampleHookUnderSkelder, AfterAKillTablesAreTakenBackAndAReturningEndpointKeepsOneRule) {
    start();
    for (uint64_t id = 0x101; id <= 0x105; ++id) send(id);
    ASSERT_TRUE(hooksEnded("CREATE", 5)) << skelder_->err();
    std::set<std::string> tablesBefore;
    for (uint64_t id = 0x101; id <= 0x105; ++id) tablesBefore.insert(tableOf(endpoint(id).in));
    ASSERT_EQ(tablesBefore.size(), 5u);

    // Killed: no DESTROY runs; its devices go with the process.
    kill(skelder_->pid(), SIGKILL);
    ASSERT_TRUE(skelder_->waitExit(5s).has_value());
    ASSERT_TRUE(eventually([] { return run("ip -o link show | grep tn[io]-").output.empty(); }));

    // One endpoint returns first, then three new ones come at once.
    start();
    const uint64_t returning = 0x103;
    send(returning);
    ASSERT_TRUE(hooksEnded("CREATE", 6)) << skelder_->err();
    for (uint64_t id = 0x201; id <= 0x203; ++id) send(id);
    ASSERT_TRUE(hooksEnded("CREATE", 9)) << skelder_->err();

    std::set<std::string> tablesAfter;
    for (uint64_t id : {returning, uint64_t{0x201}, uint64_t{0x202}, uint64_t{0x203}}) {
        const Endpoint e = endpoint(id);
        EXPECT_EQ(rulesOf("-4", e.in), 1) << e.id;
        EXPECT_EQ(rulesOf("-6", e.in), 1) << e.id;
        const std::string table = tableOf(e.in);
        EXPECT_EQ(defaultRoute(table), e.out + "\n") << e.id;
        tablesAfter.insert(table);
    }
    EXPECT_EQ(tablesAfter.size(), 4u);
    EXPECT_TRUE(std::includes(tablesBefore.begin(), tablesBefore.end(), tablesAfter.begin(),
                              tablesAfter.end()))
        << "tables of the killed run are not reused";

    skelder_->interrupt();
    ASSERT_EQ(skelder_->waitExit(15s), 0) << skelder_->err();
    EXPECT_TRUE(hooksEnded("DESTROY", 4));
    expectNothingLeft();
}

TEST_F(ExampleHookUnderSkelder, PairsMadeUntilTheShutdownEachGetOneDestroyAndLeaveNothing) {
    // Create hooks of 3 s; new endpoints ten a second, before and during the
    // shutdown that begins 2 s in, while the first create hooks still run.
    start("sleep 3");
    std::atomic<bool> stop{false};
    std::thread newcomers([&] {
        for (uint64_t id = 0x301; !stop; ++id) {
            send(id);
            std::this_thread::sleep_for(100ms);
        }
    });
    std::this_thread::sleep_for(2s);
    skelder_->interrupt();
    const auto status = skelder_->waitExit(20s);
    stop = true;
    newcomers.join();
    ASSERT_EQ(status, 0) << skelder_->err();
    EXPECT_GE(expectOneDestroyAfterEachCreate(skelder_->out()), 2u) << skelder_->out();
    expectNothingLeft();
}

TEST_F(ExampleHookUnderSkelder, AHangingCreateHookHoldsBackOnlyItsOwnDestroyAtShutdown) {
    // A create hook hangs while its endpoint's hold file exists (a minute at
    // most, so that a failed run leaves no shell behind for long).
    const std::string hold = std::string(kDir) + "/hold-";
    start("n=0; while [ -e " + hold + "$4 ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n + 1)); done");
    for (uint64_t id = 0x401; id <= 0x404; ++id) send(id);
    ASSERT_TRUE(hooksEnded("CREATE", 4)) << skelder_->err();
    const Endpoint hanging = endpoint(0x4ff);
    std::ofstream(hold + hanging.id).close();
    send(0x4ff);
    ASSERT_TRUE(skelder_->waitForOut("PAXU ID " + hanging.id + " created.", 10s));

    skelder_->interrupt();
    EXPECT_TRUE(hooksEnded("DESTROY", 4)) << "the other pairs' destroy hooks wait\n"
                                          << skelder_->out();
    EXPECT_EQ(skelder_->out().find("PAXU ID " + hanging.id + ".\n"), std::string::npos)
        << "destroy notice before the create hook returned";
    EXPECT_TRUE(skelder_->running());

    std::remove((hold + hanging.id).c_str());
    ASSERT_EQ(skelder_->waitExit(15s), 0) << skelder_->err();
    EXPECT_TRUE(hooksEnded("DESTROY", 5));
    EXPECT_EQ(expectOneDestroyAfterEachCreate(skelder_->out()), 5u);
    expectNothingLeft();
}

}  // namespace
