// Runs inside the guest: every case prints one line, then the summary line
// that the host judges the run by.
#include <iostream>

#include "cases.h"
#include "guest_util.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: kivo_guest KIVO_KO SQUAT_KO\n";
        return 2;
    }
    kivo_test::Env env{argv[1], argv[2]};
    kivo_test::family_cases(env);
    kivo_test::session_cases(env);
    kivo_test::xmit_cases(env);
    kivo_test::recv_cases(env);
    kivo_test::report_cases(env);
    kivo_test::unload_cases(env);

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
