/*
 * Checks the health page text that healthAnswer builds, and how sendHealthAnswer behaves on a real
 * loopback TCP connection. The fixture opens a listener on a kernel-chosen port and connects one
 * client in SetUp, but leaves accepting to each test, so a test can act on the client before the
 * server side exists. TearDown closes only descriptors still open; a test that closes one itself
 * sets it to -1.
 */
#include "health.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace {

const std::string kPageStart =
    "Cache-Control: max-age=0, no-cache\n\n<!DOCTYPE html>\n<html lang=\"en-us\">\n"
    "<head><title>Health check</title></head><body>";

TEST(HealthAnswer, StatusLineBodyAndFixedLengths) {
    // The fixed lengths below rest on this: 16 bytes of "HTTP/1.1 200 OK\n", plus 118, plus 15 of
    // "\n</body></html>", gives 149; the 20-byte 503 status line gives 153.
    ASSERT_EQ(kPageStart.size(), 118u);
    struct Case {
        bool healthy, detailed;
        std::string expected;
    } cases[] = {
        {true, false, "HTTP/1.1 200 OK\n" + kPageStart + "\n</body></html>"},
        {false, false, "HTTP/1.1 503 Failed\n" + kPageStart + "\n</body></html>"},
        {true, true, "HTTP/1.1 200 OK\n" + kPageStart + "<b>x</b>\n\n</body></html>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(healthAnswer(c.healthy, c.detailed, "<b>x</b>\n"), c.expected);
    EXPECT_EQ(healthAnswer(true, false, "ignored").size(), 149u);
    EXPECT_EQ(healthAnswer(false, false, "ignored").size(), 153u);
}

// A listener on an ephemeral loopback port and one connected client.
class HealthConnection : public ::testing::Test {
protected:
    void SetUp() override {
        listener_ = openHealthListener(0);
        ASSERT_GE(listener_, 0);
        sockaddr_in6 addr{};
        socklen_t len = sizeof addr;
        // Port 0 made the kernel pick the port; getsockname reads it back, and the address is set
        // to loopback so the client reaches this listener.
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        addr.sin6_addr = in6addr_loopback;
        client_ = socket(AF_INET6, SOCK_STREAM, 0);
        ASSERT_EQ(connect(client_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    void TearDown() override {
        if (server_ >= 0) close(server_);
        if (client_ >= 0) close(client_);
        close(listener_);
    }
    void acceptClient() {
        server_ = accept(listener_, nullptr, nullptr);
        ASSERT_GE(server_, 0);
    }
    int listener_ = -1, client_ = -1, server_ = -1;
};

TEST_F(HealthConnection, ClientThatSentARequestGetsTheAnswerAndAnOrderlyEnd) {
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(send(client_, request.data(), request.size(), 0), (ssize_t)request.size());
    acceptClient();
    const std::string answer = healthAnswer(true, true, "status\n");
    sendHealthAnswer(server_, answer);
    close(server_);  // the request was never read
    server_ = -1;
    usleep(100 * 1000);

    std::string got;
    char buffer[4096];
    ssize_t n;
    while ((n = recv(client_, buffer, sizeof buffer, 0)) > 0) got.append(buffer, n);
    // Zero marks an orderly end of stream; a reset would end the loop with -1 instead.
    EXPECT_EQ(n, 0) << "read ended with " << strerror(errno);
    EXPECT_EQ(got, answer);
}

TEST_F(HealthConnection, ClientThatResetDoesNotEndTheProcess) {
    // A linger time of zero makes close send a reset instead of an orderly end.
    linger abort{1, 0};
    setsockopt(client_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(client_);
    client_ = -1;
    acceptClient();
    usleep(50 * 1000);
    char byte;
    recv(server_, &byte, 1, 0);  // takes the reset; a send now meets a closed pipe
    sendHealthAnswer(server_, healthAnswer(true, false, ""));
    // Reaching here is the check: a send on a reset socket raises SIGPIPE, whose default action
    // ends the process.
    SUCCEED();
}

TEST_F(HealthConnection, ClientThatNeverReadsHoldsTheSendOnlyBriefly) {
    acceptClient();
    // More than the two sockets' buffers hold.
    const std::string answer = healthAnswer(true, true, std::string(64 << 20, 'x'));
    auto start = std::chrono::steady_clock::now();
    sendHealthAnswer(server_, answer);
    auto took = std::chrono::steady_clock::now() - start;
    // The send must give up near its timeout, since 64 MiB cannot fit in the socket buffers of a
    // client that never reads.
    EXPECT_LT(took, std::chrono::milliseconds(HEALTH_SEND_TIMEOUT_MS * 3));
}

}  // namespace
