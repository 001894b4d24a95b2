// A bound IPv4 UDP socket for tests: send to and receive from an address.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace brenlo::testing {

// "a.b.c.d" and a port as a socket address.
sockaddr_in ipv4Endpoint(const std::string& address, uint16_t port);

class UdpSocket {
public:
    // Binds to address:port (port 0: any); with share, SO_REUSEPORT is set
    // first. Throws std::system_error when the bind fails.
    explicit UdpSocket(const std::string& address = "0.0.0.0", uint16_t port = 0,
                       bool share = false);
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    uint16_t port() const;
    // Throws std::system_error unless the whole payload was sent.
    void sendTo(const sockaddr_in& to, const std::string& payload) const;
    void sendTo(const std::string& address, uint16_t port, const std::string& payload) const {
        sendTo(ipv4Endpoint(address, port), payload);
    }
    // The next datagram, or an empty text when none came within 5 seconds.
    std::string receive(sockaddr_in& from) const;

private:
    int fd_;
};

}  // namespace brenlo::testing
