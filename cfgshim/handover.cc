#include "handover.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <zmq.h>

#include "json_builder.h"

static const char ACTIVE_COMMAND[] =
    "treeq --show-active-only --show-show-defaults --show-ignore-edit showConfig";
static const char WORKING_COMMAND[] =
    "treeq --show-working-only --show-show-defaults --show-ignore-edit showConfig";

enum {
    HANDOVER_LIMIT_US = 10000,
    HANDOVER_REPLY_SIZE = 16,
};

static volatile sig_atomic_t timed_out = 0;

static void on_alarm(int) {
    timed_out = 1;
}

static void arm_timer(long microseconds) {
    struct itimerval timer = {};
    timer.it_value.tv_usec = microseconds;
    setitimer(ITIMER_REAL, &timer, nullptr);
}

static void set_receive_timeout(void* socket, int milliseconds) {
    zmq_setsockopt(socket, ZMQ_RCVTIMEO, &milliseconds, sizeof milliseconds);
}

// One request/reply step of the hand-over; the reply is not interpreted.
static void exchange(void* socket, const char* data, size_t length) {
    char reply[HANDOVER_REPLY_SIZE];
    zmq_send(socket, data, length, 0);
    zmq_recv(socket, reply, sizeof reply, 0);
}

// Sends what a command prints on its standard output, up to its end or a NUL
// byte. With `only_on_success`, a command that fails sends an empty message;
// a command that cannot be started always does.
static void exchange_command_output(void* socket, const char* command, bool only_on_success) {
    char* text = nullptr;
    size_t size = 0, length = 0;
    FILE* pipe = popen(command, "r");
    if (pipe != nullptr) {
        ssize_t n = getdelim(&text, &size, '\0', pipe);
        if (n > 0)
            length = text[n - 1] == '\0' ? static_cast<size_t>(n) - 1 : static_cast<size_t>(n);
        int status = pclose(pipe);
        if (status != 0 && only_on_success) length = 0;
    }
    exchange(socket, length > 0 ? text : "", length);
    free(text);
}

int init_session(void* socket) {
    struct sigaction action = {};
    action.sa_handler = on_alarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: the alarm must interrupt the receive
    sigaction(SIGALRM, &action, nullptr);

    const char* config_tmp = getenv("OSTREL_CONFIG_TMP");
    const char* underscore = config_tmp != nullptr ? strchr(config_tmp, '_') : nullptr;
    const char* session = underscore != nullptr ? underscore + 1 : "";
    const char* user = getenv("SUDO_USER");
    if (user == nullptr) user = "nobody";
    const char* temp_dir = getenv("OSTREL_TEMP_CONFIG_DIR");
    if (temp_dir == nullptr) temp_dir = "";
    const char* changes_dir = getenv("OSTREL_CHANGES_ONLY_DIR");
    if (changes_dir == nullptr) changes_dir = "";

    char* request = build_json(JSON_OBJECT, 1, 's', "type", "init");
    bool answered = false;
    if (!timed_out && request != nullptr) {
        // The alarm may fire before the receive starts waiting; the socket's
        // own time-out still bounds the receive then.
        set_receive_timeout(socket, HANDOVER_LIMIT_US / 1000);
        arm_timer(HANDOVER_LIMIT_US);
        zmq_send(socket, request, strlen(request), 0);
        char reply[HANDOVER_REPLY_SIZE];
        answered = zmq_recv(socket, reply, sizeof reply, 0) >= 0;
        arm_timer(0);
        set_receive_timeout(socket, -1);
    }
    free(request);
    if (timed_out || !answered) return -1;

    exchange_command_output(socket, ACTIVE_COMMAND, true);
    exchange_command_output(socket, WORKING_COMMAND, false);
    exchange(socket, session, strlen(session));
    exchange(socket, user, strlen(user));
    exchange(socket, temp_dir, strlen(temp_dir));
    exchange(socket, changes_dir, strlen(changes_dir));
    return 0;
}
