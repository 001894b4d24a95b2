// cfgshim runs in place of a configuration script. It forwards the run to the
// configuration daemon and lets the first byte of the daemon's reply decide
// whether the script runs here after all. On the first run of a commit it
// hands the commit session over to the daemon first. It prints nothing: its
// exit status is its whole answer.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.h>

#include "handover.h"
#include "json_builder.h"
#include "utf8.h"

// Bits of the first byte of the daemon's reply to the node request, tested in
// this order.
#define CFG_REPLY_DELEGATE 0x08      // run the script here
#define CFG_REPLY_DAEMON_ERROR 0x04  // the daemon could not handle it: run the script here
#define CFG_REPLY_FAILURE 0x02       // the request failed: end with 255

static const char DAEMON_ENDPOINT[] = "ipc:///run/brenlo-configd.sock";
// A commit has started and its session has not been handed over yet.
static const char INITIAL_MARKER[] = "/var/tmp/initial_in_commit";
// This run is the last one queued for the commit.
static const char LAST_MARKER[] = "/var/tmp/last_in_queue";
// A first argument of this form names the tag node; the script follows it.
static const char TAGNODE_WORD[] = "BRENLO_TAGNODE_VALUE=";

enum {
    ARG_TAKEN = 127,         // leading bytes of each argument that go into the joined text
    JOINED_CAPACITY = 4096,  // joined text, terminating NUL included; longer text is cut
};

// At file scope so that the context and socket, which the fall-back path must
// leave open (closing a context with an unsent message can block for ever),
// stay reachable until the process ends.
static void* context;
static void* daemon_socket;

static int exit_status(int result) {
    return result < 0 ? 255 : result;
}

// Concatenates argv[1..] without separators, each argument adding at most
// ARG_TAKEN bytes. The text goes to the daemon as UTF-8, so arguments are
// taken a whole character at a time (no cut splits one) and each ill-formed
// part is written as U+FFFD, which counts with its three bytes. The text ends
// at the first character that does not fit the buffer, so that it stays a
// prefix of the arguments so cut and joined: a shorter character further on
// would still fit, but joined behind the gap it would change the text.
static void join_arguments(int argc, char** argv, char* joined, size_t capacity) {
    size_t used = 0;
    bool full = false;
    for (int i = 1; i < argc && !full; ++i) {
        const size_t argument_end = used + ARG_TAKEN;
        for (const char* p = argv[i]; *p != '\0';) {
            const Utf8Piece piece = utf8_piece(p);
            if (piece.length > argument_end - used) break;
            full = piece.length > capacity - 1 - used;
            if (full) break;
            memcpy(joined + used, piece.bytes, piece.length);
            used += piece.length;
            p += piece.taken;
        }
    }
    joined[used] = '\0';
}

// 2 when the first argument is the tag-node word, else 1. Only the word
// itself counts: a value elsewhere that mentions the name must never choose
// which program runs. The word alone leaves no script to run, never the word
// taken as a path.
static int script_index(int argc, char** argv) {
    if (argc > 1 && strncmp(argv[1], TAGNODE_WORD, sizeof TAGNODE_WORD - 1) == 0) return 2;
    return 1;
}

// Runs the script at argv[index] with the arguments behind it. Returns its exit
// status, 128 + the signal that ended it, or -1 when it could not be started
// or waited for.
static int run_script(char** argv, int index) {
    const char* path = argv[index];
    if (path == nullptr) return -1;
    if (index > 1) putenv(argv[index - 1]);

    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        execv(path, argv + index);
        _exit(255);
    }
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

int main(int argc, char** argv) {
    context = zmq_ctx_new();
    daemon_socket = zmq_socket(context, ZMQ_REQ);
    zmq_connect(daemon_socket, DAEMON_ENDPOINT);

    char joined[JOINED_CAPACITY];
    join_arguments(argc, argv, joined, sizeof joined);
    int index = script_index(argc, argv);

    if (access(INITIAL_MARKER, F_OK) == 0) {
        // The marker stays for the next run, and the socket is left as it is.
        if (init_session(daemon_socket) != 0) return exit_status(run_script(argv, index));
        unlink(INITIAL_MARKER);
    }

    int last = access(LAST_MARKER, F_OK) == 0;
    if (last) unlink(LAST_MARKER);

    char* request =
        build_json(JSON_OBJECT, 3, 's', "type", "node", 'b', "last", last, 's', "data", joined);
    int reply = -1;  // no reply byte: treated as a daemon error
    if (request != nullptr) {
        zmq_send(daemon_socket, request, strlen(request), 0);
        unsigned char first;
        if (zmq_recv(daemon_socket, &first, 1, 0) >= 1) reply = first;
        free(request);
    }
    if (reply < 0) {
        // The request may still be queued: never let closing wait for it.
        int linger = 0;
        zmq_setsockopt(daemon_socket, ZMQ_LINGER, &linger, sizeof linger);
    }
    zmq_close(daemon_socket);
    zmq_ctx_destroy(context);

    if (reply < 0 || (reply & (CFG_REPLY_DELEGATE | CFG_REPLY_DAEMON_ERROR)) != 0)
        return exit_status(run_script(argv, index));
    return (reply & CFG_REPLY_FAILURE) != 0 ? 255 : 0;
}
