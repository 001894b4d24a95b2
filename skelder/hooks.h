// Create and destroy hooks of the program: a notice on standard output and,
// when the operator gave one, a command run through the system shell.
#pragma once

#include <cstdint>
#include <string>

// The -c and -r command texts; empty means that no command runs. Written only
// while the options are parsed, before any other thread exists.
extern std::string createCmd;
extern std::string destroyCmd;

// The PAXU ID as hook notices and commands carry it: 17 lower-case hex digits.
std::string hookId(uint64_t paxuId);

// Runs a command line through /bin/sh -c and waits for it. The child starts
// with default signal dispositions, an empty signal mask and only the standard
// descriptors, so a hook neither inherits the program's sockets and tunnel
// queues nor keeps SIGINT from reaching the program. Returns the wait status,
// or -1 when the shell could not be started.
int runHookCommand(const std::string& commandLine);

void newInterfaceCallback(std::string ingress, std::string egress, unsigned long paxuId);
void deleteInterfaceCallback(std::string ingress, std::string egress, unsigned long paxuId);
