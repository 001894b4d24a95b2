// Case groups of the guest run, in the order they run.
#pragma once

#include <string>

namespace kivo_test {

struct Env {
    std::string module;  // path of kivo.ko
    std::string squat;   // path of the module that takes the family name
    // path of kivo built as for kernels whose ARP and PPPoE code keep a
    // pointer into the frame across the header builder
    std::string pinned;
};

void family_cases(const Env& env);
void session_cases(const Env& env);
void xmit_cases(const Env& env);
void recv_cases(const Env& env);
void report_cases(const Env& env);
void unload_cases(const Env& env);

// Runs of their own: the report timer's expiry, and a boot with IPv6 off.
void timer_run(const Env& env);
void noipv6_run(const Env& env);
// The header builder after a link's room grew, with both builds of kivo.
void headroom_run(const Env& env);
// Not a test: sends per second through a session whose link's room grew.
void headroom_bench(const Env& env);

}  // namespace kivo_test
