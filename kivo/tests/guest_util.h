// Small test runner and system helpers for the cases that run inside the
// guest: one "ok"/"not ok" line per case and a closing summary line.
#pragma once

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace kivo_test {

class Suite {
public:
    void run(const std::string& name, const std::function<void()>& body);
    void fail(const std::string& what);
    int passed() const { return passed_; }
    int failed() const { return failed_; }

private:
    std::vector<std::string> failures_;
    int passed_ = 0, failed_ = 0;
};

Suite& suite();

// Raised by REQUIRE: the rest of the case makes no sense.
struct Abort {};

#define CHECK(cond, ...)                                               \
    do {                                                               \
        if (!(cond)) {                                                 \
            std::ostringstream kivo_msg_;                              \
            kivo_msg_ << __FILE__ << ":" << __LINE__ << ": " #cond " " \
                      << kivo_test::describe(__VA_ARGS__);             \
            kivo_test::suite().fail(kivo_msg_.str());                  \
        }                                                              \
    } while (0)
#define REQUIRE(cond, ...)            \
    do {                              \
        if (!(cond)) {                \
            CHECK(cond, __VA_ARGS__); \
            throw kivo_test::Abort{}; \
        }                             \
    } while (0)
#define CHECK_EQ(a, b, ...)                                                               \
    do {                                                                                  \
        auto kivo_a_ = (a);                                                               \
        auto kivo_b_ = (b);                                                               \
        if (!(kivo_a_ == kivo_b_)) {                                                      \
            std::ostringstream kivo_msg_;                                                 \
            kivo_msg_ << __FILE__ << ":" << __LINE__ << ": " #a " == " #b ": " << kivo_a_ \
                      << " vs " << kivo_b_ << " " << kivo_test::describe(__VA_ARGS__);    \
            kivo_test::suite().fail(kivo_msg_.str());                                     \
        }                                                                                 \
    } while (0)

inline std::string describe() {
    return {};
}
template <typename... T>
std::string describe(const T&... parts) {
    std::ostringstream s;
    s << '(';
    ((s << parts), ...);
    s << ')';
    return s.str();
}

// Runs a shell command line; returns its exit status.
int sh(const std::string& cmd);
// Runs iproute2's ip (by absolute path: busybox's applet would win).
int ip(const std::string& args);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);
uint64_t read_u64(const std::string& path);
bool exists(const std::string& path);

// Network device facts from sysfs.
int ifindex(const std::string& dev);
std::string ifname(int index);
std::string dev_attr(const std::string& dev, const std::string& attr);
uint64_t dev_stat(const std::string& dev, const std::string& counter);
// Polls a counter until it reaches at_least or timeout_ms pass; returns its
// last value. Frames sent to a device are counted a little later.
uint64_t wait_stat(const std::string& dev, const std::string& counter, uint64_t at_least,
                   int timeout_ms = 1000);
uint32_t dev_flags(const std::string& dev);
std::vector<std::string> kivo_devices();

// Module handling through the system calls; 0 or -errno.
int load_module(const std::string& path, const std::string& params = "");
int unload_module(const std::string& name);

// Kernel log: everything logged since the previous mark.
void kmsg_mark();
std::string kmsg_since_mark();
std::string kmsg_all();

// Runs fn inside the named network namespace (made with ip netns add).
void in_netns(const std::string& name, const std::function<void()>& fn);

// Runs fn in a child process without privileges; returns fn's result.
int unprivileged(const std::function<int()>& fn);

std::string mac_text(const uint8_t* mac);

}  // namespace kivo_test
