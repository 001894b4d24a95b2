/*
 * Runs the create and destroy hooks. Each callback turns the PAXU ID into fixed-width hex and
 * prints one notice line. When the matching command text from the options is non-empty, it then
 * runs that command through the shell with the operation, both interface names and the ID
 * appended. runHookCommand blocks the calling thread until the shell exits, so a slow hook holds
 * up the thread that reported the interface.
 */
#include "hooks.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <iostream>

extern char** environ;

std::string createCmd;
std::string destroyCmd;

std::string hookId(uint64_t paxuId) {
    char text[24];
    // A 64-bit value has at most 16 hex digits, so the width of 17 always pads at least one
    // leading zero: 0x2b becomes "0000000000000002b". The buffer of 24 holds the 17 digits and the
    // terminator.
    std::snprintf(text, sizeof text, "%017" PRIx64, paxuId);
    return text;
}

int runHookCommand(const std::string& commandLine) {
    posix_spawnattr_t attr;
    // Fails before anything needs freeing; after this point each early return destroys what was
    // initialised.
    if (posix_spawnattr_init(&attr) != 0) return -1;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // POSIX_SPAWN_SETSIGDEF with a full set resets every signal the program handles, SIGINT
    // included, to its default in the child.
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        posix_spawnattr_destroy(&attr);
        return -1;
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    const char* argv[] = {"sh", "-c", commandLine.c_str(), nullptr};
    pid_t pid;
    // posix_spawn returns an error number instead of setting errno. The attribute and action
    // objects are destroyed on both paths before the result is checked.
    int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return -1;

    int status = 0;
    // A signal may interrupt the wait. Only EINTR retries; any other failure gives -1 even though
    // the shell was started.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // The raw wait status: callers decode it with WIFEXITED/WEXITSTATUS. 0 means the shell exited
    // with 0.
    return status;
}

namespace {

// One insertion per notice, so notices of hooks running on several threads at
// once do not interleave.
void notice(const std::string& text) {
    std::cout << text + "\n" << std::flush;
}

void runIfSet(const std::string& command, const char* operation, const std::string& ingress,
              const std::string& egress, const std::string& id) {
    if (command.empty()) return;
    // The parts are joined with single spaces, so the shell sees the operation, ingress, egress
    // and ID as words after the command's own words. The result is not used.
    runHookCommand(command + " " + operation + " " + ingress + " " + egress + " " + id);
}

}  // namespace

void newInterfaceCallback(std::string ingress, std::string egress, unsigned long paxuId) {
    std::string id = hookId(paxuId);
    notice("New interface " + ingress + " and " + egress + " for PAXU ID " + id + " created.");
    runIfSet(createCmd, "CREATE", ingress, egress, id);
}

void deleteInterfaceCallback(std::string ingress, std::string egress, unsigned long paxuId) {
    std::string id = hookId(paxuId);
    notice("Removing interface " + ingress + " and " + egress + " for PAXU ID " + id + ".");
    runIfSet(destroyCmd, "DESTROY", ingress, egress, id);
}
