#include "e2e_support.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace skelder_e2e {

std::string skelderPath() {
    return SKELDER_BIN;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {

// Runs in the supervisor, a child forked from a process that may have other
// threads: only calls that are safe after such a fork, and no allocation.
[[noreturn]] void supervise(pid_t test, const sigset_t& testMask, const char* path,
                            char* const* argv, const char* out, const char* err, int pidPipe) {
    // A process group of its own, which the hook shells that skelder starts
    // join; taken down whole when the test ends, however it ends (the signal
    // comes when the thread that forked ends, also by SIGKILL).
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != test) ::_exit(126);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &dfl, nullptr);
    const pid_t self = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != self) ::_exit(126);
        const int in = ::open("/dev/null", O_RDONLY);
        const int o = ::open(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = err == nullptr ? o : ::open(err, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || o < 0 || e < 0 || ::dup2(in, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0)
            ::_exit(127);
        ::sigprocmask(SIG_SETMASK, &testMask, nullptr);
        ::execve(path, argv, environ);
        ::_exit(127);
    }
    if (child < 0 || ::write(pidPipe, &child, sizeof child) != sizeof child) ::_exit(126);
    ::close(pidPipe);
    sigset_t waitFor;
    ::sigemptyset(&waitFor);
    ::sigaddset(&waitFor, SIGTERM);
    ::sigaddset(&waitFor, SIGCHLD);
    for (;;) {
        const int signal = ::sigwaitinfo(&waitFor, nullptr);
        if (signal == SIGTERM) ::kill(0, SIGKILL);
        int status = 0;
        if (signal == SIGCHLD && ::waitpid(child, &status, WNOHANG) == child)
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
}

}  // namespace

SkelderProcess::SkelderProcess(std::vector<std::string> args, bool oneOutput) {
    char pattern[] = "/tmp/skelder-e2e-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    dir_ = pattern;
    const std::string out = dir_ + "/out", err = dir_ + "/err";
    std::string path = skelderPath();
    args.insert(args.begin(), path);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // skelder runs under a supervisor that passes its exit status on, so
    // that neither it nor its hook shells outlive a test that is killed.
    int pidPipe[2];
    if (::pipe2(pidPipe, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    sigset_t all, mask;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &mask);
    const pid_t test = ::getpid();
    supervisor_ = ::fork();
    if (supervisor_ == 0) {
        ::close(pidPipe[0]);
        supervise(test, mask, path.c_str(), argv.data(), out.c_str(),
                  oneOutput ? nullptr : err.c_str(), pidPipe[1]);
    }
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    ::close(pidPipe[1]);
    if (supervisor_ < 0) {
        ::close(pidPipe[0]);
        throw std::system_error(forkError, std::generic_category(), "fork");
    }
    // A supervisor that could not start skelder closes the pipe unwritten.
    ssize_t got;
    do got = ::read(pidPipe[0], &pid_, sizeof pid_);
    while (got < 0 && errno == EINTR);
    ::close(pidPipe[0]);
    if (got != sizeof pid_) {
        ::kill(supervisor_, SIGKILL);
        ::waitpid(supervisor_, nullptr, 0);
        throw std::runtime_error("could not start " + path);
    }
}

SkelderProcess::~SkelderProcess() {
    if (!status_) {
        // The whole group, hook shells included; the supervisor, not yet
        // waited for, keeps the group's number from being reused meanwhile.
        ::kill(-supervisor_, SIGKILL);
        waitExit(5s);
    }
    std::system(("rm -rf " + dir_).c_str());
}

void SkelderProcess::interrupt() const {
    kill(pid_, SIGINT);
}

std::optional<int> SkelderProcess::waitExit(std::chrono::milliseconds timeout) {
    eventually(
        [&] {
            if (status_) return true;
            int st;
            if (waitpid(supervisor_, &st, WNOHANG) == supervisor_)
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_.has_value();
        },
        timeout);
    return status_;
}

bool SkelderProcess::running() {
    return !waitExit(0ms).has_value();
}

std::string SkelderProcess::out() const {
    return readFile(dir_ + "/out");
}
std::string SkelderProcess::err() const {
    return readFile(dir_ + "/err");
}

bool SkelderProcess::waitForOut(const std::string& text, std::chrono::milliseconds timeout) const {
    return eventually([&] { return out().find(text) != std::string::npos; }, timeout);
}

Finished runToEnd(std::vector<std::string> args, std::chrono::milliseconds timeout) {
    SkelderProcess p(std::move(args));
    auto status = p.waitExit(timeout);
    if (!status) throw std::runtime_error("skelder did not end by itself");
    return {*status, p.out(), p.err()};
}

}  // namespace skelder_e2e
