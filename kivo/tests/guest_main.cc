// Runs inside the guest: every case prints one line, then the summary line
// that the host judges the run by. The kernel command line picks the set of
// cases ("guest_run=timer", "guest_run=noipv6", "guest_run=headroom"; the
// main set otherwise); "guest_run=bench" measures instead.
#include <cstdlib>
#include <iostream>
#include <string>

#include "cases.h"
#include "guest_util.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: kivo_guest KIVO_KO SQUAT_KO PINNED_KO\n";
        return 2;
    }
    kivo_test::Env env{argv[1], argv[2], argv[3]};
    const char* run = std::getenv("guest_run");
    const std::string which = run ? run : "main";
    if (which == "timer") {
        kivo_test::timer_run(env);
    } else if (which == "noipv6") {
        kivo_test::noipv6_run(env);
    } else if (which == "headroom") {
        kivo_test::headroom_run(env);
    } else if (which == "bench") {
        kivo_test::headroom_bench(env);
    } else {
        kivo_test::family_cases(env);
        kivo_test::session_cases(env);
        kivo_test::xmit_cases(env);
        kivo_test::recv_cases(env);
        kivo_test::report_cases(env);
        kivo_test::unload_cases(env);
    }

    kivo_test::suite().run("kernel log holds no BUG, WARNING or Oops", [] {
        std::string log = kivo_test::kmsg_all();
        for (const char* bad : {"BUG", "WARNING", "Oops", "refcount_t", "waiting for"}) {
            auto at = log.find(bad);
            CHECK(at == std::string::npos, log.substr(at == std::string::npos ? 0 : at, 200));
        }
    });
    std::cout << kivo_test::suite().passed() << " passed, " << kivo_test::suite().failed()
              << " failed" << std::endl;
    return 0;
}
