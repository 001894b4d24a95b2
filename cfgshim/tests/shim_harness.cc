#include "shim_harness.h"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

extern char** environ;

namespace cfgshim_test {
namespace {

using Clock = std::chrono::steady_clock;

const char kEndpoint[] = "ipc:///run/brenlo-configd.sock";

// Records its own command line and environment from /proc, NUL-separated. It then exits with the
// number in script.outcome, 0 when that file is missing, or kills itself with SIGTERM when it
// reads TERM.
const char kScriptText[] = R"(#!/bin/sh
d=/run/cfgshim-test
cat /proc/$$/cmdline > $d/script.cmdline
cat /proc/$$/environ > $d/script.environ
outcome=$(cat $d/script.outcome 2>/dev/null)
[ "$outcome" = TERM ] && kill -TERM $$
exit ${outcome:-0}
)";

// Appends its arguments as one line to treeq.calls. It prints the output and exits with the status
// set for active when the first argument is --show-active-only, and for working otherwise; a
// missing status file gives 0.
const char kTreeqText[] = R"(#!/bin/sh
d=/run/cfgshim-test
echo "$*" >> $d/treeq.calls
case "$1" in --show-active-only) w=active ;; *) w=working ;; esac
cat $d/treeq-$w.out 2>/dev/null
exit $(cat $d/treeq-$w.status 2>/dev/null || echo 0)
)";

bool inPrivateMountns() {
    struct stat self {
    }, parent{};
    std::string parentNs = "/proc/" + std::to_string(getppid()) + "/ns/mnt";
    if (stat("/proc/self/ns/mnt", &self) != 0 || stat(parentNs.c_str(), &parent) != 0) return false;
    // A distinct namespace has its own inode. A failed stat counts as not private, so no tmpfs is
    // mounted then.
    return self.st_ino != parent.st_ino;
}

// Empty string on success, else what went wrong.
std::string preparePrivateFiles() {
    if (geteuid() != 0 || !inPrivateMountns())
        return "needs root in a private mount namespace (run it through ctest)";
    if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 ||
        mount("tmpfs", "/var/tmp", "tmpfs", 0, "mode=1777") != 0)
        return std::string("mounting tmpfs: ") + strerror(errno);
    mkdir(kWorkDir.c_str(), 0755);
    mkdir((kWorkDir + "/bin").c_str(), 0755);
    writeFile(kScript, kScriptText);
    writeFile(kWorkDir + "/bin/treeq", kTreeqText);
    chmod(kScript.c_str(), 0755);
    chmod((kWorkDir + "/bin/treeq").c_str(), 0755);
    return "";
}

std::vector<std::string> splitNul(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    // Keeps only NUL-terminated parts, as /proc writes them: "a\0b\0" gives {a, b}, and text after
    // the last NUL is dropped.
    for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
        parts.push_back(text.substr(start, end - start));
    return parts;
}

bool strippedFromEnvironment(const std::string& entry) {
    // rfind at 0 tests for a prefix, so the test's own OSTREL_ and BRENLO_ variables are kept from
    // the shim, and PATH is replaced.
    for (const char* name : {"PATH=", "SUDO_USER=", "OSTREL_", "BRENLO_"})
        if (entry.rfind(name, 0) == 0) return true;
    return false;
}

}  // namespace

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

StandInDaemon::StandInDaemon(std::vector<Answer> plan, Answer otherwise)
    : plan_(std::move(plan)), otherwise_(std::move(otherwise)) {
    context_ = zmq_ctx_new();
    socket_ = zmq_socket(context_, ZMQ_REP);
    int linger = 0;
    // Linger 0 lets the destructor close the socket and terminate the context without waiting on
    // an undelivered reply.
    zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger);
    // A bind failure is reported, not thrown; construction goes on and the thread still starts.
    if (zmq_bind(socket_, kEndpoint) != 0)
        ADD_FAILURE() << "stand-in daemon cannot bind: " << zmq_strerror(zmq_errno());
    thread_ = std::thread([this] { serve(); });
}

StandInDaemon::~StandInDaemon() {
    // serve() checks stop_ after each poll of at most 10 ms, but a planned delay runs out in full
    // before join returns.
    stop_ = true;
    thread_.join();
    zmq_close(socket_);
    zmq_ctx_term(context_);
}

void StandInDaemon::serve() {
    bool silent = false;  // a REP socket that did not answer cannot receive again
    while (!stop_) {
        zmq_pollitem_t item = {socket_, 0, ZMQ_POLLIN, 0};
        // After an unanswered message only stop_ ends the loop, so no later request is received.
        if (silent || zmq_poll(&item, 1, 10) <= 0 || !(item.revents & ZMQ_POLLIN)) {
            if (silent) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        zmq_msg_t message;
        zmq_msg_init(&message);
        if (zmq_msg_recv(&message, socket_, 0) < 0) {
            zmq_msg_close(&message);
            continue;
        }
        size_t index;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            index = messages_.size();
            messages_.emplace_back(static_cast<const char*>(zmq_msg_data(&message)),
                                   zmq_msg_size(&message));
        }
        zmq_msg_close(&message);
        // The n-th message, counted from 0 over the daemon's life, gets plan_[n], and every later
        // one gets otherwise_. With a plan of one answer, the first message gets it and all others
        // get otherwise_.
        const Answer& answer = index < plan_.size() ? plan_[index] : otherwise_;
        // The delay holds the reply back, so the shim waits at least that long for it.
        if (answer.delayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(answer.delayMs));
        if (answer.reply)
            zmq_send(socket_, answer.reply->data(), answer.reply->size(), 0);
        else
            silent = true;
    }
}

std::vector<std::string> StandInDaemon::messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy taken under the lock, since serve() appends from its own thread.
    return messages_;
}

bool StandInDaemon::waitForMessages(size_t count, int ms) const {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    // Checks every millisecond and compares with the deadline only after a failed check, so a
    // count reached in time always succeeds.
    while (messages().size() < count) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

ShimRun runShim(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                double limitSeconds) {
    // The program path is also argv[0]; posix_spawn takes it as a path and does not search PATH.
    std::vector<std::string> argStrings{CFGSHIM_BINARY};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<std::string> envStrings{"PATH=" + kWorkDir + "/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
    for (char** e = environ; *e != nullptr; ++e)
        if (!strippedFromEnvironment(*e)) envStrings.emplace_back(*e);
    for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);

    std::vector<char*> argv, envp;
    for (std::string& s : argStrings) argv.push_back(s.data());
    for (std::string& s : envStrings) envp.push_back(s.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    ShimRun run;
    auto start = Clock::now();
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) {
        ADD_FAILURE() << "cannot start " << argv[0];
        return run;
    }
    // Sleep on a process descriptor rather than polling, so the waiting test
    // takes no CPU time from the run it measures.
    int status = 0;
    // Waits on a pidfd with the limit as poll's timeout. If the pidfd cannot be opened or the time
    // runs out, the child is killed and reaped, finished stays false, and seconds is still
    // recorded.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    pollfd exited = {pidfd, POLLIN, 0};
    if (pidfd < 0 || poll(&exited, 1, static_cast<int>(limitSeconds * 1000)) != 1) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        if (pidfd >= 0) close(pidfd);
        run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return run;
    }
    close(pidfd);
    waitpid(pid, &status, 0);
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.finished = true;
    // A death by signal reads as 128 plus its number, as in a shell: SIGTERM gives 143.
    run.status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    return run;
}

ScriptRecord scriptRecord() {
    ScriptRecord record;
    // The existence of the command-line file alone decides ran, so resetState must run before each
    // case.
    if (!exists(kWorkDir + "/script.cmdline")) return record;
    record.ran = true;
    std::vector<std::string> cmdline = splitNul(readFile(kWorkDir + "/script.cmdline"));
    // The interpreter and the script path come first.
    if (cmdline.size() >= 2) record.args.assign(cmdline.begin() + 2, cmdline.end());
    for (const std::string& entry : splitNul(readFile(kWorkDir + "/script.environ"))) {
        size_t eq = entry.find('=');
        // Split at the first '=', so values may hold '='.
        if (eq != std::string::npos) record.env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return record;
}

void setScriptOutcome(const std::string& outcome) {
    writeFile(kWorkDir + "/script.outcome", outcome);
}

void setTreeq(const std::string& which, const std::string& output, int status) {
    writeFile(kWorkDir + "/treeq-" + which + ".out", output);
    writeFile(kWorkDir + "/treeq-" + which + ".status", std::to_string(status));
}

std::vector<std::string> treeqCalls() {
    std::vector<std::string> lines;
    std::istringstream in(readFile(kWorkDir + "/treeq.calls"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void resetState() {
    // unlink on a missing file simply fails, so any subset of these files may be present.
    for (const std::string& path :
         {kInitialMarker, kLastMarker, kWorkDir + "/script.cmdline", kWorkDir + "/script.environ",
          kWorkDir + "/script.outcome", kWorkDir + "/treeq.calls", kWorkDir + "/treeq-active.out",
          kWorkDir + "/treeq-active.status", kWorkDir + "/treeq-working.out",
          kWorkDir + "/treeq-working.status"})
        unlink(path.c_str());
}

void scheduleInRealTime() {
    sched_param param{};
    param.sched_priority = 10;
    // Asks for SCHED_FIFO at priority 10 for the calling process. Lacking permission only prints a
    // note, and the tests still run.
    if (sched_setscheduler(0, SCHED_FIFO, &param) == 0) return;
    const int error = errno;
    std::cout << "[ NOTE     ] No real-time scheduling (" << std::strerror(error)
              << "): the 10 ms limit is measured at normal priority, open to the load of the "
                 "machine.\n"
              << std::flush;
}

void ShimTest::SetUp() {
    // static, so the mounts and files are made once per process. A failure then fails every later
    // test too, since the same message is compared each time.
    static const std::string problem = preparePrivateFiles();
    ASSERT_EQ(problem, "");
    resetState();
}

}  // namespace cfgshim_test
