// Case groups of the guest run, in the order they run.
#pragma once

#include <string>

namespace kivo_test {

struct Env {
    std::string module;  // path of kivo.ko
    std::string squat;   // path of the module that takes the family name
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

}  // namespace kivo_test
