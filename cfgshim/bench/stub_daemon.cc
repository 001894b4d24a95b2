// Answers every request at the daemon's endpoint with one fixed byte, until
// killed. Usage: cfgshim_stub_daemon <reply byte in hex>
#include <zmq.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <reply byte in hex>\n", argv[0]);
        return 2;
    }
    unsigned char reply = static_cast<unsigned char>(strtoul(argv[1], nullptr, 16));
    void* context = zmq_ctx_new();
    void* socket = zmq_socket(context, ZMQ_REP);
    if (zmq_bind(socket, "ipc:///run/brenlo-configd.sock") != 0) {
        fprintf(stderr, "bind: %s\n", zmq_strerror(zmq_errno()));
        return 1;
    }
    char request[4096];
    while (zmq_recv(socket, request, sizeof request, 0) >= 0) zmq_send(socket, &reply, 1, 0);
    return 1;
}
