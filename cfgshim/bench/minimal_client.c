/* The least a client can do for one node request: connect, send the request
 * given as the argument, take the first byte of the reply, close. The
 * reference that cfgshim's own cost is measured against. */
#include <string.h>
#include <zmq.h>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    void* context = zmq_ctx_new();
    void* socket = zmq_socket(context, ZMQ_REQ);
    zmq_connect(socket, "ipc:///run/brenlo-configd.sock");
    zmq_send(socket, argv[1], strlen(argv[1]), 0);
    unsigned char reply = 0;
    int received = zmq_recv(socket, &reply, 1, 0);
    zmq_close(socket);
    zmq_ctx_destroy(context);
    return received < 1 ? 255 : reply;
}
