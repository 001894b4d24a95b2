// A health listener whose listen() fails ends the start-up as a failed bind
// does: the reason on standard error, no socket left open.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "health.h"
#include "procfs.h"

namespace {

// The error that listen() reports while set; 0 lets the call through.
std::atomic<int> listenFailsWith{0};

}  // namespace

// Takes the place of the C library's listen() in this program.
extern "C" int listen(int fd, int backlog) {
    if (const int err = listenFailsWith.load()) {
        errno = err;
        return -1;
    }
    using Listen = int (*)(int, int);
    static const Listen real = reinterpret_cast<Listen>(::dlsym(RTLD_NEXT, "listen"));
    return real(fd, backlog);
}

namespace {

// What the call writes to standard error.
template <class Call>
std::string stderrOf(Call call) {
    const std::string path = "/tmp/skelder_health_listen_test." + std::to_string(::getpid());
    std::fflush(stderr);
    const int saved = ::dup(2);
    std::FILE* file = std::fopen(path.c_str(), "w");
    ::dup2(::fileno(file), 2);
    call();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::fclose(file);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    ::unlink(path.c_str());
    return text.str();
}

TEST(HealthListener, AListenThatFailsIsReportedAndLeavesNoSocket) {
    struct Case {
        int err;
        const char* line;
    };
    for (const Case c : {Case{EADDRINUSE,
                              "Unable to listen to health status port: Address "
                              "already in use\n"},
                         Case{ENOBUFS,
                              "Unable to listen to health status port: No buffer "
                              "space available\n"}}) {
        SCOPED_TRACE(c.line);
        const int fdsBefore = brenlo::testing::openFdCount();
        int fd = 0;
        listenFailsWith = c.err;
        const std::string errors = stderrOf([&] { fd = openHealthListener(0); });
        listenFailsWith = 0;
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errors, c.line);
        EXPECT_EQ(brenlo::testing::openFdCount(), fdsBefore);
    }
    // The control: with listen() let through, the listener opens.
    const int fd = openHealthListener(0);
    EXPECT_GE(fd, 0);
    ::close(fd);
}

}  // namespace
