// Starts commands many times and prints, per command, the median and mean
// wall time of one whole run (start to reaped) in microseconds. The commands
// take turns, so a change of machine load affects them alike.
// Usage: cfgshim_spawn_timer <runs> <command> [args...] [-- <command> [args...]]...
#include <spawn.h>
#include <string.h>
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
        fprintf(stderr, "usage: %s <runs> <command> [args...] [-- <command> [args...]]...\n",
                argv[0]);
        return 2;
    }
    const int runs = atoi(argv[1]);
    const int warmup = 20;
    std::vector<char**> commands{argv + 2};
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--") != 0) continue;
        argv[i] = nullptr;
        commands.push_back(argv + i + 1);
    }

    std::vector<std::vector<double>> micros(commands.size());
    for (int i = 0; i < warmup + runs; ++i) {
        for (size_t c = 0; c < commands.size(); ++c) {
            auto start = std::chrono::steady_clock::now();
            pid_t pid;
            if (posix_spawn(&pid, commands[c][0], nullptr, nullptr, commands[c], environ) != 0) {
                perror("posix_spawn");
                return 1;
            }
            int status;
            waitpid(pid, &status, 0);
            auto took = std::chrono::steady_clock::now() - start;
            if (i >= warmup)
                micros[c].push_back(std::chrono::duration<double, std::micro>(took).count());
        }
    }
    for (std::vector<double>& m : micros) {
        std::sort(m.begin(), m.end());
        double mean = std::accumulate(m.begin(), m.end(), 0.0) / m.size();
        printf("%.0f %.0f\n", m[m.size() / 2], mean);
    }
    return 0;
}
