// The HTTP health-check listener and the answer it gives each client.
#pragma once

#include <string>

// Opens the IPv6 listener on the low 16 bits of port, any address, backlog 3,
// with address reuse, so that a restart is not held off by the connections
// of the run before. On failure reports the reason with perror and returns -1.
int openHealthListener(int port);

// The whole answer: status line, header, page and, when detailed, the status
// text unescaped inside it. Lines end in a bare line feed.
std::string healthAnswer(bool healthy, bool detailed, const std::string& statusText);

// Sends the answer in one send and ends the write side, so the answer goes
// out ahead of the end of the connection. The request is never read, and the
// kernel ends a connection with unread data by a reset: only a client that
// sent nothing sees an orderly end. A client that went away does not raise
// SIGPIPE, and one that never reads holds the send for at most
// HEALTH_SEND_TIMEOUT_MS.
void sendHealthAnswer(int fd, const std::string& answer);

constexpr int HEALTH_LISTEN_BACKLOG = 3;
constexpr int HEALTH_SEND_TIMEOUT_MS = 1000;
