#include "health.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>

int openHealthListener(int port) {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("Creating health check socket failed");
        return -1;
    }
    // Connections this program closed first wait in TIME-WAIT for a minute;
    // without address reuse they would hold the port against a restart. A
    // port that another socket listens on is refused all the same.
    const int reuse = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        perror("Unable to listen to health status port");
        close(fd);
        return -1;
    }
    // Binding alone does not hold the port: two sockets with address reuse
    // bind it alike while neither listens, and the second listen() fails.
    if (listen(fd, HEALTH_LISTEN_BACKLOG) < 0) {
        perror("Unable to listen to health status port");
        close(fd);
        return -1;
    }
    return fd;
}

std::string healthAnswer(bool healthy, bool detailed, const std::string& statusText) {
    std::string answer = "HTTP/1.1 ";
    answer += healthy ? "200 OK" : "503 Failed";
    answer +=
        "\nCache-Control: max-age=0, no-cache\n\n<!DOCTYPE html>\n<html lang=\"en-us\">\n"
        "<head><title>Health check</title></head><body>";
    if (detailed) answer += statusText;
    answer += "\n</body></html>";
    return answer;
}

void sendHealthAnswer(int fd, const std::string& answer) {
    timeval limit{HEALTH_SEND_TIMEOUT_MS / 1000, (HEALTH_SEND_TIMEOUT_MS % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
}
