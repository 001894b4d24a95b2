// Starts a command many times, one after the other, and prints the median and
// mean wall time of one whole run (start to reaped) in microseconds.
// Usage: cfgshim_spawn_timer <runs> <command> [args...]
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s <runs> <command> [args...]\n", argv[0]);
        return 2;
    }
    const int runs = atoi(argv[1]);
    const int warmup = 20;
    std::vector<double> micros;
    for (int i = 0; i < warmup + runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        pid_t pid;
        if (posix_spawn(&pid, argv[2], nullptr, nullptr, argv + 2, environ) != 0) {
            perror("posix_spawn");
            return 1;
        }
        int status;
        waitpid(pid, &status, 0);
        auto took = std::chrono::steady_clock::now() - start;
        if (i >= warmup) micros.push_back(std::chrono::duration<double, std::micro>(took).count());
    }
    std::sort(micros.begin(), micros.end());
    double mean = std::accumulate(micros.begin(), micros.end(), 0.0) / micros.size();
    printf("%.0f %.0f\n", micros[micros.size() / 2], mean);
    return 0;
}
