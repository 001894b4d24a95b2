// Runs a program the way a script would, with a clean environment, and
// collects what it wrote.
#pragma once

#include <string>
#include <vector>

struct ProgramResult {
    bool exited = false;  // false when a signal ended it
    int status = -1;      // exit status, or the signal number
    std::string out;
    std::string err;
};

// Starts path with argv[0] set to name, the given arguments and the
// environment LC_ALL=C only (as "env -i LC_ALL=C" would).
ProgramResult run_program(const std::string& path, const std::string& name,
                          const std::vector<std::string>& args);
