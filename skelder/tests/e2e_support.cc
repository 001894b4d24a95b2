#include "e2e_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

SkelderProcess::SkelderProcess(std::vector<std::string> args, bool oneOutput) {
    char pattern[] = "/tmp/skelder-e2e-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    dir_ = pattern;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ + "/out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (oneOutput)
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string path = skelderPath();
    args.insert(args.begin(), path);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "spawn " + path);
}

SkelderProcess::~SkelderProcess() {
    if (!status_) {
        kill(pid_, SIGKILL);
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
            if (waitpid(pid_, &st, WNOHANG) == pid_)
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
