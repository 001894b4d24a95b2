// The command line of the real binary: help text, failures before the loop;
// and a test killed while it runs takes the binary and its hooks with it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "netns.h"
#include "packets.h"

namespace skelder_e2e {
namespace {

// Rebuilds the help text line by line. The core count is taken from this process's affinity mask,
// which a child inherits across fork and exec, so it matches the binary's numCores().
std::string helpText(const std::string& name) {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    const std::string cores = std::to_string(CPU_COUNT(&set));
    const std::vector<std::string> lines = {
        "Nimbex Quarn Tunnel Handler",
        "Usage: " + name + " [options]",
        "Example: " + name,
        "",
        "  -h         Print this help",
        "  -c FILE    Command to execute when a new tunnel has been built. See below for "
        "arguments passed.",
        "  -r FILE    Command to execute when a tunnel times out and is about to be destroyed. "
        "See below for arguments passed.",
        "  -t TIME    Minimum time in seconds between last packet seen and to consider the "
        "tunnel timed out. Set to 0 (the default) to never time out tunnels.",
        "             Note the actual time between last packet and the destroy call may be "
        "longer than this time.",
        "  -p PORT    Listen to TCP port PORT and provide a health status report on it.",
        "  -s         Only return simple health check status (only the HTTP response code), "
        "instead of detailed statistics.",
        "  -d         Enable debugging output.",
        "  -x         Enable dumping the hex payload of packets being processed.",
        "",
        "Threading options:",
        "  --udpthreads NUM         Generate NUM threads for the UDP receiver.",
        "  --udpaffinity AFFIN      Generate threads for the UDP receiver, pinned to the cores "
        "listed. Takes precedence over udptreads.",
        "  --tunthreads NUM         Generate NUM threads for each tunnel processor.",
        "  --tunaffinity AFFIN      Generate threads for each tunnel processor, pinned to the "
        "cores listed. Takes precedence over tunthreads.",
        "",
        "AFFIN arguments take a comma separated list of cores or range of cores, e.g. 1-2,4,7-8.",
        "It is recommended to have the same number of UDP threads as tunnel processor threads, "
        "in one-arm operation.",
        "If unspecified, --udpthreads " + cores + " and --tunthreads " + cores +
            " will be assumed as a default, based on the number of cores present.",
        "",
        std::string(105, '-'),
        "Hook scripts arguments:",
        "These arguments are provided when skelder calls the hook scripts (the -c <FILE> and/or "
        "-r <FILE> command options).",
        "On skelder startup, it will automatically create tni-<X> and tno-<X> interfaces upon "
        "seeing the first packet from a specific QUARNE, and the hook scripts are invoked when "
        "interfaces are created or destroyed. You should at least disable rpf_filter for the "
        "tni-<X> tunnel interface with the hook scripts.",
        "The hook scripts will be called with the following arguments:",
        "1: The string 'CREATE' or 'DESTROY', depending on which operation is occurring.",
        "2: The interface name of the ingress interface (tni-<X>).",
        "3: The interface name of the egress interface (tno-<X>).  Packets can be sent out via "
        "in the ingress",
        "   as well, but having two different interfaces makes routing and iptables easier.",
        "4: The QUARNE PAXU ID in base 16 (e.g. '2b8ee1d4db0c51c4') associated with this tunnel.",
        "",
        "The <X> in the interface name is replaced with the base 60 encoded PAXU ID (to fit "
        "inside the 15 character",
        "device name limit).",
    };
    // Guards the expected text itself: a dropped or merged line changes the count of 37.
    EXPECT_EQ(lines.size(), 37u);
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// Every case, an explicit help request or a parse error, must give status 1, nothing on standard
// output and the full help on standard error.
TEST(E2eOptions, HelpTextOnStandardErrorWithStatusOne) {
    ASSERT_TRUE(brenlo::testing::inPrivateNetns());
    const std::string help = helpText(skelderPath());
    struct Case {
        std::vector<std::string> args;
        // getopt_long starts this line with the program path, so the expected text puts
        // skelderPath() in front of it.
        std::string diagnostic;  // the option parser's own line before the help
    } cases[] = {
        {{"-h"}, ""},
        {{"-?"}, ""},
        {{"--help"}, ""},
        {{"--he"}, ": option '--he' is ambiguous; possibilities: '--hex' '--help' '--help'\n"},
        {{"-d", "-c", "true", "-h"}, ""},
        {{"--nosuch"}, ": unrecognized option '--nosuch'\n"},
        {{"-p"}, ": option requires an argument -- 'p'\n"},
        {{"--udpthreads"}, ": option '--udpthreads' requires an argument\n"},
    };
    for (const Case& c : cases) {
        Finished f = runToEnd(c.args);
        std::string expected = c.diagnostic.empty() ? help : skelderPath() + c.diagnostic + help;
        EXPECT_EQ(f.status, 1) << c.args[0];
        EXPECT_EQ(f.err, expected) << c.args[0];
        EXPECT_EQ(f.out, "") << c.args[0];
    }
}

TEST(E2eOptions, HealthPortInUseEndsWithThePerrorText) {
    ASSERT_TRUE(brenlo::testing::inPrivateNetns());
    brenlo::testing::linkUp("lo");
    // An IPv6 listener on 8090 holds the port, so the program's own listener on that port fails.
    int busy = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(8090);
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(busy, 1), 0);

    // "--po" is an unambiguous prefix of --port, so getopt_long accepts it as -p.
    Finished f = runToEnd({"-d", "--po", "8090"});  // a long option's prefix
    close(busy);
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.err, "Unable to listen to health status port: Address already in use\n");
    EXPECT_EQ(f.out, "");
}

// Each case fails while the handler is being built and must exit non-zero with the exception text
// on standard error and nothing on standard output.
TEST(E2eOptions, BadThreadOptionsEndTheStartBeforeTheLoop) {
    ASSERT_TRUE(brenlo::testing::inPrivateNetns());
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--udpthreads", "129"},
         "The number of threads specified (129) exceeds the maximum allowed (128). Recompile "
         "code and increase MAX_THREADS in utils.h if you need more."},
        {{"--tunaffinity", "0-128"}, "The number of threads specified (129)"},
        {{"--udpaffinity", "1,,2"}, "stoi"},
        {{"-p", "8091", "--tunaffinity", "x"}, "stoi"},
    };
    for (const Case& c : cases) {
        Finished f = runToEnd(c.args);
        EXPECT_NE(f.status, 0) << c.args[1];
        EXPECT_NE(f.err.find(c.message), std::string::npos) << c.args[1] << ": " << f.err;
        EXPECT_EQ(f.out, "") << c.args[1];
    }
}

// Whether a process has ended (gone, or a zombie that nobody waits for).
bool ended(pid_t pid) {
    // /proc/<pid>/stat reads "pid (comm) state ...". The last ')' is used because comm may itself
    // contain ')'.
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    // Text with no ')' counts as ended; so does state Z, a zombie left because its parent was
    // killed without reaping it.
    return close == std::string::npos || stat.compare(close, 4, ") Z ") == 0;
}

// A forked child stands in for a test. It starts skelder with a create hook and reports skelder's
// pid through a pipe. The parent then kills that child and checks that skelder and the hook shell
// both end with it.
TEST(E2eSupport, ASkelderAndItsHookShellsEndWithTheTestThatStartedThem) {
    ASSERT_TRUE(brenlo::testing::inPrivateNetns());
    brenlo::testing::linkUp("lo");
    char pattern[] = "/tmp/skelder-e2e-killed-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    // A test, killed while the create hook of its first pair runs.
    int started[2];
    ASSERT_EQ(pipe(started), 0);
    const pid_t test = fork();
    ASSERT_GE(test, 0);
    if (test == 0) {
        // $$ is the hook shell's pid, and exec keeps that pid for sleep, so the file names the
        // process that must end. The trailing # turns the four appended hook arguments into a
        // shell comment.
        SkelderProcess skelder({"-c", "echo $$ >" + dir + "/hook; exec sleep 60 #"});
        const pid_t pid = skelder.pid();
        if (write(started[1], &pid, sizeof pid) != sizeof pid) _exit(1);
        pause();
        _exit(0);
    }
    close(started[1]);
    pid_t skelder = 0;
    // Fails if the child died before writing, for example when skelder did not start. The child is
    // still killed and reaped below before the assertion.
    const bool running = read(started[0], &skelder, sizeof skelder) == sizeof skelder;
    close(started[0]);
    pid_t hook = 0;
    if (running) {
        const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(6081);
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        // Datagrams are resent on every check until the hook file holds a pid, since the first
        // ones may arrive before skelder's receivers are bound.
        const auto datagram = brenlo::testing::concat(
            brenlo::testing::geneveHeader(brenlo::testing::providerOptions(0x6e7d, 1, 1)),
            brenlo::testing::ipv4Packet("192.0.2.10", "198.51.100.20", 1));
        eventually([&] {
            sendto(sock, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to);
            hook = std::atoi(readFile(dir + "/hook").c_str());
            return hook > 0;
        });
        close(sock);
    }
    // Killed and reaped before any assertion, so a failing run leaves no stray test process.
    kill(test, SIGKILL);
    waitpid(test, nullptr, 0);
    ASSERT_TRUE(running);
    ASSERT_GT(hook, 0) << "the create hook did not run";
    EXPECT_TRUE(eventually([&] { return ended(skelder); }, 5s)) << "skelder outlived the test";
    EXPECT_TRUE(eventually([&] { return ended(hook); }, 5s)) << "its hook outlived the test";
    // Runs whether or not the checks passed, so neither process outlives a failed run.
    kill(skelder, SIGKILL);
    kill(hook, SIGKILL);
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace skelder_e2e
