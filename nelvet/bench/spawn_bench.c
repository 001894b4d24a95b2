/* Starts a baseline program and a program under test in turns, many times,
 * and prints the mean wall time of one run of each in microseconds. Taking
 * turns keeps a change of machine load from favouring either. Output of both
 * goes to /dev/null.
 * Usage: nelvet_spawn_bench RUNS BASELINE PROGRAM [ARGUMENT...] */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static double now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

/* Wall time of one run, or a negative value when it cannot start. */
static double run_once(const posix_spawn_file_actions_t* actions, char** argv) {
    double start = now_us();
    pid_t pid;
    if (posix_spawn(&pid, argv[0], actions, NULL, argv, environ) != 0) return -1;
    int status;
    waitpid(pid, &status, 0);
    return now_us() - start;
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s RUNS BASELINE PROGRAM [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    long runs = strtol(argv[1], NULL, 10);
    if (runs <= 0) {
        fprintf(stderr, "RUNS must be a positive number\n");
        return 2;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    char* baseline[] = {argv[2], NULL};
    double baseline_us = 0, program_us = 0;
    for (long i = 0; i < runs; i++) {
        double b = run_once(&actions, baseline);
        double p = run_once(&actions, argv + 3);
        if (b < 0 || p < 0) {
            fprintf(stderr, "cannot start %s\n", b < 0 ? argv[2] : argv[3]);
            return 2;
        }
        baseline_us += b;
        program_us += p;
    }
    printf("%.1f %.1f\n", baseline_us / (double)runs, program_us / (double)runs);
    posix_spawn_file_actions_destroy(&actions);
    return 0;
}
