/*
 * Implements LbSim: the constructor makes a named namespace and a veth pair, moves one end into
 * it, puts addresses on both ends, brings them up and only then opens the capture and sink sockets
 * inside the namespace. Sockets are made there by moving the calling thread in for the socket call
 * only, through ThreadInNetns. Sends open fresh UDP sockets per source port inside the namespace;
 * receive returns the next whole IPv4 packet from the raw capture socket. The destructor closes
 * the sockets and deletes the host end of the veth, before the namespace member itself is torn
 * down.
 */
#include "lb_sim.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "udpsocket.h"

namespace brenlo::testing {

namespace {

// Anything inet_pton does not accept as IPv4 throws invalid_argument.
in_addr parseAddress(const std::string& text) {
    in_addr addr{};
    if (::inet_pton(AF_INET, text.c_str(), &addr) != 1)
        throw std::invalid_argument("not an IPv4 address: " + text);
    return addr;
}

// A file that cannot be opened leaves the stream failed, so the flush test reports both a bad path
// and a failed write.
void writeSysctl(const std::string& path, const std::string& value) {
    std::ofstream file(path);
    file << value;
    if (!file.flush()) throw std::runtime_error("cannot write " + path);
}

[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Unique per process and per simulator, so that several may coexist.
std::string uniqueSuffix() {
    static std::atomic<int> counter{0};
    // The pid is cut to five digits to keep names short: pid 1234567 and the third simulator of
    // the process give "34567x2", hence "lbsim34567x2" and "lbh34567x2".
    return std::to_string(::getpid() % 100000) + "x" + std::to_string(counter++);
}

}  // namespace

void enableForwarding() {
    writeSysctl("/proc/sys/net/ipv4/ip_forward", "1");
    writeSysctl("/proc/sys/net/ipv4/conf/all/rp_filter", "0");
    writeSysctl("/proc/sys/net/ipv4/conf/default/rp_filter", "0");
    writeSysctl("/proc/sys/net/ipv6/conf/all/forwarding", "1");
}

// ns_ is declared before hostIf_ and so is built first; hostIf_ uses its name, stripping the five
// letters of "lbsim".
LbSim::LbSim(std::string hostAddress, std::string lbAddress)
    : ns_("lbsim" + uniqueSuffix()),
      hostIf_("lbh" + ns_.name().substr(5)),
      host_(parseAddress(hostAddress)),
      lb_(parseAddress(lbAddress)) {
    // The peer end shares the suffix, e.g. "lbp34567x0".
    const std::string peerIf = "lbp" + ns_.name().substr(5);
    runOrThrow("ip link add " + hostIf_ + " mtu 9000 type veth peer name " + peerIf + " mtu 9000");
    // The peer end must be in the namespace before ip -n can address it there.
    runOrThrow("ip link set " + peerIf + " netns " + ns_.name());
    runOrThrow("ip addr add " + hostAddress + "/24 dev " + hostIf_);
    linkUp(hostIf_);
    runOrThrow("ip -n " + ns_.name() + " addr add " + lbAddress + "/24 dev " + peerIf);
    runOrThrow("ip -n " + ns_.name() + " link set " + peerIf + " up");

    // Opened after the link is up, inside the peer namespace, where it receives every UDP datagram
    // arriving with its IPv4 header.
    capture_ = socketInNetns(SOCK_RAW, IPPROTO_UDP);
    sink_ = socketInNetns(SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Bound to any address of the namespace at port 6081.
    local.sin_port = htons(6081);
    if (::bind(sink_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) fail("bind 6081");
}

LbSim::~LbSim() {
    if (capture_ >= 0) ::close(capture_);
    if (sink_ >= 0) ::close(sink_);
    // Deleting one end of a veth pair removes its peer as well; run() does not throw, so clean-up
    // continues, and ns_'s destructor then removes the namespace.
    run("ip link del " + hostIf_ + " 2>/dev/null");
}

int LbSim::socketInNetns(int type, int protocol) const {
    // The guard returns the thread to its own namespace at scope end, also when fail() throws.
    ThreadInNetns inside(ns_.path());
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) fail("socket in " + ns_.name());
    return fd;
}

void LbSim::send(uint16_t srcPort, const std::vector<uint8_t>& payload, uint16_t dstPort) {
    sendFromPorts({srcPort}, payload, dstPort);
}

void LbSim::sendFromPorts(const std::vector<uint16_t>& srcPorts,
                          const std::vector<uint8_t>& payload, uint16_t dstPort) {
    // UdpSocket and ipv4Endpoint take addresses as text, so both are turned back into dotted form.
    char lbText[INET_ADDRSTRLEN], hostText[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &lb_, lbText, sizeof lbText);
    ::inet_ntop(AF_INET, &host_, hostText, sizeof hostText);
    std::vector<std::unique_ptr<UdpSocket>> sockets;
    {
        // Sockets stay in the namespace in which they were made.
        ThreadInNetns inside(ns_.path());
        // Every socket is made before the first send, so the sends follow one another directly.
        for (uint16_t port : srcPorts) sockets.push_back(std::make_unique<UdpSocket>(lbText, port));
    }
    const std::string data(payload.begin(), payload.end());
    const sockaddr_in to = ipv4Endpoint(hostText, dstPort);
    for (const auto& socket : sockets) socket->sendTo(to, data);
}

std::optional<std::vector<uint8_t>> LbSim::receive(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd wait{capture_, POLLIN, 0};
        // A spent or negative remainder becomes 0: one check without waiting, which is what drain
        // relies on.
        const int ready = ::poll(&wait, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        // An interrupted poll is retried with the remaining time recomputed.
        if (ready < 0 && errno == EINTR) continue;
        // A time-out, or any other poll error, yields nothing.
        if (ready <= 0) return std::nullopt;
        std::vector<uint8_t> packet(65536);
        const ssize_t n = ::recv(capture_, packet.data(), packet.size(), 0);
        if (n < 0) fail("capture");
        // Cut to the bytes received: the IPv4 header, the UDP header and the payload.
        packet.resize(static_cast<size_t>(n));
        return packet;
    }
}

void LbSim::drain() {
    // Each call with a zero time-out takes one queued packet, until none is ready.
    while (receive(std::chrono::milliseconds(0))) {
    }
}

}  // namespace brenlo::testing
