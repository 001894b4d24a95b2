/*
 * Wraps one bound IPv4 datagram socket whose descriptor the object holds from construction to
 * destruction. Sends throw on a short or failed write; receives wait at most the 5-second time-out
 * set in the constructor.
 */
#include "udpsocket.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace brenlo::testing {

sockaddr_in ipv4Endpoint(const std::string& address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

UdpSocket::UdpSocket(const std::string& address, uint16_t port, bool share)
    : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    int on = 1;
    // SO_REUSEPORT only affects binding when set before bind, so several sockets made with share
    // may bind the same address and port.
    if (share) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    timeval wait{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in a = ipv4Endpoint(address, port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // errno is saved first because close may overwrite it.
        int err = errno;
        ::close(fd_);
        throw std::system_error(err, std::generic_category(), "bind " + address);
    }
}

UdpSocket::~UdpSocket() {
    ::close(fd_);
}

uint16_t UdpSocket::port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

void UdpSocket::sendTo(const sockaddr_in& to, const std::string& payload) const {
    if (::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to) != static_cast<ssize_t>(payload.size()))
        throw std::system_error(errno, std::generic_category(), "sendto");
}

std::string UdpSocket::receive(sockaddr_in& from) const {
    char buf[65536];
    socklen_t len = sizeof from;
    // The 64 KiB buffer fits any UDP datagram; a time-out, an error or an empty datagram all come
    // back as "".
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

}  // namespace brenlo::testing
