// skelder: receives GENEVE traffic from the load balancer, hands the inner
// packets to the Linux stack through a pair of TUN interfaces per endpoint and
// returns what the stack routes back out, re-encapsulated.
#include <getopt.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "GeneveHandler.h"
#include "health.h"
#include "hooks.h"
#include "utils.h"

// Cleared only by signalHandler and read once per pass at the top of the main loop. sig_atomic_t
// makes the handler's write safe to see from main.
volatile sig_atomic_t keepRunning = 1;

namespace {

// Decremented once per pass, and the dump fires when it drops below zero. From 60 the values after
// passes 1..61 are 59..-1, so the first dump is on pass 61.
constexpr int STATUS_DUMP_COUNTDOWN = 60;

// Long-only options are told apart by their value.
enum LongOnly { OPT_UDPTHREADS = 1000, OPT_UDPAFFINITY, OPT_TUNTHREADS, OPT_TUNAFFINITY };

// The two "help" entries map to 'h' and '?'. Because of this, "--he" is reported as ambiguous
// between --hex and both --help entries. Neither 'h' nor '?' has its own case; both reach the
// default branch.
const option longOptions[] = {
    {"cmdnew", required_argument, nullptr, 'c'},
    {"cmddel", required_argument, nullptr, 'r'},
    {"timeout", required_argument, nullptr, 't'},
    {"port", required_argument, nullptr, 'p'},
    {"debug", no_argument, nullptr, 'd'},
    {"hex", no_argument, nullptr, 'x'},
    {"help", no_argument, nullptr, 'h'},
    {"help", no_argument, nullptr, '?'},
    {"udpthreads", required_argument, nullptr, OPT_UDPTHREADS},
    {"udpaffinity", required_argument, nullptr, OPT_UDPAFFINITY},
    {"tunthreads", required_argument, nullptr, OPT_TUNTHREADS},
    {"tunaffinity", required_argument, nullptr, OPT_TUNAFFINITY},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

// Counts only the CPUs in this process's affinity mask, so a run pinned by taskset gets a smaller
// default. The result sets both default thread counts and the numbers shown in the help text.
int numCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    return CPU_COUNT(&set);
}

// Writes to standard error. The caller exits with status 1 even for an explicit -h.
void printHelp(const char* name) {
    const std::string rule(105, '-');
    std::fprintf(
        stderr,
        "Nimbex Quarn Tunnel Handler\n"
        "Usage: %s [options]\n"
        "Example: %s\n"
        "\n"
        "  -h         Print this help\n"
        "  -c FILE    Command to execute when a new tunnel has been built. See below for "
        "arguments passed.\n"
        "  -r FILE    Command to execute when a tunnel times out and is about to be destroyed. "
        "See below for arguments passed.\n"
        "  -t TIME    Minimum time in seconds between last packet seen and to consider the "
        "tunnel timed out. Set to 0 (the default) to never time out tunnels.\n"
        "             Note the actual time between last packet and the destroy call may be "
        "longer than this time.\n"
        "  -p PORT    Listen to TCP port PORT and provide a health status report on it.\n"
        "  -s         Only return simple health check status (only the HTTP response code), "
        "instead of detailed statistics.\n"
        "  -d         Enable debugging output.\n"
        "  -x         Enable dumping the hex payload of packets being processed.\n"
        "\n"
        "Threading options:\n"
        "  --udpthreads NUM         Generate NUM threads for the UDP receiver.\n"
        "  --udpaffinity AFFIN      Generate threads for the UDP receiver, pinned to the cores "
        "listed. Takes precedence over udptreads.\n"
        "  --tunthreads NUM         Generate NUM threads for each tunnel processor.\n"
        "  --tunaffinity AFFIN      Generate threads for each tunnel processor, pinned to the "
        "cores listed. Takes precedence over tunthreads.\n"
        "\n"
        "AFFIN arguments take a comma separated list of cores or range of cores, e.g. "
        "1-2,4,7-8.\n"
        "It is recommended to have the same number of UDP threads as tunnel processor threads, "
        "in one-arm operation.\n"
        "If unspecified, --udpthreads %d and --tunthreads %d will be assumed as a default, based "
        "on the number of cores present.\n"
        "\n"
        "%s\n"
        "Hook scripts arguments:\n"
        "These arguments are provided when skelder calls the hook scripts (the -c <FILE> and/or "
        "-r <FILE> command options).\n"
        "On skelder startup, it will automatically create tni-<X> and tno-<X> interfaces upon "
        "seeing the first packet from a specific QUARNE, and the hook scripts are invoked when "
        "interfaces are created or destroyed. You should at least disable rpf_filter for the "
        "tni-<X> tunnel interface with the hook scripts.\n"
        "The hook scripts will be called with the following arguments:\n"
        "1: The string 'CREATE' or 'DESTROY', depending on which operation is occurring.\n"
        "2: The interface name of the ingress interface (tni-<X>).\n"
        "3: The interface name of the egress interface (tno-<X>).  Packets can be sent out via in "
        "the ingress\n"
        "   as well, but having two different interfaces makes routing and iptables easier.\n"
        "4: The QUARNE PAXU ID in base 16 (e.g. '2b8ee1d4db0c51c4') associated with this "
        "tunnel.\n"
        "\n"
        "The <X> in the interface name is replaced with the base 60 encoded PAXU ID (to fit "
        "inside the 15 character\n"
        "device name limit).\n",
        name, name, numCores(), numCores(), rule.c_str());
}

// Only stores the flag. The loop notices it after the current pass, because the ppoll wait returns
// early when SIGINT arrives.
void signalHandler(int) {
    keepRunning = 0;
}

void performHealthCheck(bool detailed, GeneveHandler* handler, int fd) {
    // check() runs before healthy is read, so the answer uses the flag as of this check.
    std::string status = handler->check();
    sendHealthAnswer(fd, healthAnswer(handler->healthy, detailed, status));
}

namespace {

// Answers one waiting health-check client. False when accept found none.
bool answerClient(int listenFd, bool detailed, GeneveHandler* handler) {
    sockaddr_storage peer{};
    // accept4 fills at most this many bytes of peer, which is enough for an IPv4 or IPv6 address.
    socklen_t peerLen = sizeof(sockaddr_in6);
    // SOCK_CLOEXEC keeps the client connection out of any program the process execs. A failure,
    // such as EMFILE when out of descriptors, leaves the connection queued.
    int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
    if (fd < 0) return false;
    *debugStream << timestamp() << ": Processing a health check client for " << addrToString(&peer)
                 << std::endl;
    performHealthCheck(detailed, handler, fd);
    close(fd);
    return true;
}

// Waits until `end` or a signal, whichever comes first.
void sleepUntil(std::chrono::steady_clock::time_point end) {
    // Remaining time until end, split into seconds and nanoseconds: 1.25 s left gives {1,
    // 250000000}. ppoll with no descriptors only sleeps, and SIGINT (unblocked in the main thread)
    // cuts it short.
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec rest{
        static_cast<time_t>(seconds.count()),
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
    ppoll(nullptr, 0, &rest, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    int healthPort = 0;
    int destroyTimeout = 0;
    // Defaults to one thread per usable CPU. --udpaffinity and --tunaffinity, when given, are
    // handed to ParseThreads alongside these counts.
    int udpThreads = numCores();
    int tunThreads = numCores();
    std::string udpAffinity;
    std::string tunAffinity;
    bool detailedHealth = true;

    int opt;
    // getopt_long prints its own diagnostic for an unknown option or a missing argument and then
    // returns '?', which ends in the default branch.
    while ((opt = getopt_long(argc, argv, "h?dxc:r:t:p:s", longOptions, nullptr)) != -1) {
        switch (opt) {
            case 'c':
                createCmd = optarg;
                break;
            case 'r':
                destroyCmd = optarg;
                break;
            case 't':
                // atoi gives 0 for text that is not a number, which is the same as no timeout.
                destroyTimeout = atoi(optarg);
                break;
            case 'p':
                // Zero or a non-numeric value means no health listener is opened.
                healthPort = atoi(optarg);
                break;
            case 'd':
                debugStream = &std::clog;
                // Level only rises: "-x -d" keeps level 2 from -x.
                if (debugLevel < 1) debugLevel = 1;
                break;
            case 'x':
                hexStream = &std::clog;
                if (debugLevel < 2) debugLevel = 2;
                break;
            case 's':
                detailedHealth = false;
                break;
            case OPT_UDPTHREADS:
                udpThreads = atoi(optarg);
                break;
            case OPT_UDPAFFINITY:
                udpAffinity = optarg;
                break;
            case OPT_TUNTHREADS:
                tunThreads = atoi(optarg);
                break;
            case OPT_TUNAFFINITY:
                tunAffinity = optarg;
                break;
            // Reached for -h, -?, --help and every parse error alike: help on standard error,
            // status 1, before anything is opened.
            default:
                printHelp(argv[0]);
                return 1;
        }
    }

    int listenFd = -1;
    if (healthPort > 0) {
        // Opened before signals are set up and threads start; a port already in use ends the run
        // with status 1.
        listenFd = openHealthListener(healthPort);
        if (listenFd < 0) return 1;
    }

    // SIGINT is taken only by the main thread. It is blocked while the handler
    // starts its threads, which inherit the block (as do the threads that
    // those start), and then unblocked here alone: a hook that runs on a
    // worker thread never swallows it, and it ends the main loop's current wait.
    struct sigaction action {};
    // sa_flags stays 0, so there is no SA_RESTART. The main loop's ppoll returns with EINTR
    // instead of resuming its wait.
    action.sa_handler = signalHandler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigset_t intOnly;
    sigemptyset(&intOnly);
    sigaddset(&intOnly, SIGINT);
    pthread_sigmask(SIG_BLOCK, &intOnly, nullptr);

    std::unique_ptr<GeneveHandler> handler;
    try {
        std::vector<int> udpCores, tunCores;
        ParseThreads(udpThreads, udpAffinity, udpCores);
        ParseThreads(tunThreads, tunAffinity, tunCores);
        // Errors from ParseThreads (too many threads, unparsable core lists) and from building the
        // handler all end here with what() on standard error and status 1.
        handler = std::make_unique<GeneveHandler>(newInterfaceCallback, deleteInterfaceCallback,
                                                  destroyTimeout, udpCores, tunCores);
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }

    // A SIGINT that came while the handler was built is taken now, so the
    // program goes straight to shutdown.
    pthread_sigmask(SIG_UNBLOCK, &intOnly, nullptr);

    int countdown = STATUS_DUMP_COUNTDOWN;
    while (keepRunning) {
        // Taken at the start of the pass, so sleepUntil after a failed accept only tops the pass
        // up to one second.
        const auto passEnd = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        const timespec second{1, 0};
        // One wait for a client, ended early by SIGINT. ppoll rather than
        // pselect: same wait, and the thread sanitizer delivers signals that
        // arrive during it.
        bool clientWaiting = false;
        if (listenFd >= 0) {
            pollfd listener{listenFd, POLLIN, 0};
            // Counts as a waiting client only when ppoll reported a ready descriptor with POLLIN
            // set. A SIGINT return of -1 counts as no client.
            clientWaiting =
                ppoll(&listener, 1, &second, nullptr) > 0 && (listener.revents & POLLIN);
        } else {
            ppoll(nullptr, 0, &second, nullptr);
        }

        if (clientWaiting) {
            if (answerClient(listenFd, detailedHealth, handler.get())) {
                // Setting the countdown to 60 before the decrement below moves the next dump to 61
                // passes after the serving pass. A client on pass 10 puts the dump on pass 70.
                countdown = STATUS_DUMP_COUNTDOWN;
            } else {
                // Out of descriptors, most likely: the connection stays queued
                // and the listener readable, so watching it again at once
                // would spin. Try again next pass.
                sleepUntil(passEnd);
            }
        }

        // keepRunning is tested only at the top of the loop, so the pass in which SIGINT arrives
        // still reaches this point. That pass can still write its dump before the shutdown text.
        if (--countdown < 0) {
            std::string status = handler->check();
            *debugStream << timestamp() << ": " << status;
            countdown = STATUS_DUMP_COUNTDOWN;
        }
    }

    std::cout << "Shutting down..." << std::endl;
    // The handler is destroyed before the listener is closed and before "Shutdown complete." is
    // printed.
    handler.reset();
    if (listenFd >= 0) close(listenFd);
    std::cout << "Shutdown complete." << std::endl;
    return 0;
}
