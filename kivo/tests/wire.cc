/*
 * Provides the wire tests with capture and send helpers around a veth pair whose client end, vc0,
 * lives in the cli namespace that wire_setup creates. Capture and DatagramSender own packet
 * sockets through Fd, which closes them on destruction. client_send and client_send_all enter cli
 * to inject whole Ethernet frames. The remaining helpers wrap bound UDP sockets, loading of the
 * tunnel modules, legacy ethtool flag changes, and counters parsed from /proc/net/snmp and
 * /proc/net/dev.
 */
#include "wire.h"

#include <arpa/inet.h>
#include <linux/ethtool.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "guest_util.h"

namespace kivo_test {

Fd::~Fd() {
    // A negative fd marks a failed or absent socket and is not closed.
    if (fd >= 0) close(fd);
}

Capture::Capture(const std::string& netns, const std::string& dev, uint16_t proto, bool outgoing)
    : outgoing_(outgoing) {
    // The socket and the index lookup are made in the target namespace; the socket stays bound
    // there after in_netns switches back.
    auto open = [&] {
        sock_.fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(proto));
        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(proto);
        sll.sll_ifindex = static_cast<int>(if_nametoindex(dev.c_str()));
        bind(sock_.fd, reinterpret_cast<sockaddr*>(&sll), sizeof(sll));
    };
    if (netns.empty())
        open();
    else
        in_netns(netns, open);
}

void Capture::drain() {
    uint8_t buf[2048];
    // Discards frames already queued, without waiting, so later calls to next see only traffic
    // sent after this point.
    while (recv(sock_.fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }
}

Bytes Capture::next(uint16_t ethertype, uint8_t proto, int timeout_ms) {
    for (;;) {
        pollfd p{sock_.fd, POLLIN, 0};
        // Each wait restarts the timeout, so frames rejected by the filters can stretch the total
        // wait; an empty result means nothing matched in time.
        if (poll(&p, 1, timeout_ms) <= 0) return {};
        Bytes f(4096);
        sockaddr_ll from{};
        socklen_t fl = sizeof(from);
        ssize_t n =
            recvfrom(sock_.fd, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) return {};
        f.resize(static_cast<size_t>(n));
        // Keeps only frames in the direction chosen at construction, and only those long enough to
        // hold an Ethernet header.
        if ((from.sll_pkttype == PACKET_OUTGOING) != outgoing_ || f.size() < 14) continue;
        if (ethertype != ETH_P_ALL && be16_at(&f[12]) != ethertype) continue;
        // A nonzero proto checks the IPv4 protocol byte at 14 + 9 = 23, which needs a full 20-byte
        // IP header, 34 bytes in all.
        if (proto && (f.size() < 34 || f[23] != proto)) continue;
        return f;
    }
}

void wire_setup() {
    ip("netns add cli");
    ip("link add vk0 type veth peer name vc0");
    ip("link set vc0 netns cli");
    ip("link set vk0 address 02:00:00:00:0a:01 up");
    // The client's own IPv6 chatter would carry the client MAC: keep it quiet.
    in_netns("cli", [] { write_file("/proc/sys/net/ipv6/conf/vc0/disable_ipv6", "1"); });
    ip("-n cli link set lo up");
    ip("-n cli link set vc0 address 02:00:00:00:0c:02 up");
    ip("-n cli addr add 10.9.0.2/24 dev vc0");
    ip("-n cli route add default dev vc0");
    ip("link set dummy0 up");
    ip("addr add 10.8.0.1/24 dev dummy0");
}

int send_frame(const std::string& dev, uint16_t proto, const Bytes& frame) {
    // A socket with protocol 0 only sends and receives nothing; the frame carries its own Ethernet
    // header.
    Fd s(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(proto);
    sll.sll_ifindex = static_cast<int>(if_nametoindex(dev.c_str()));
    sll.sll_halen = 6;
    // The link address is the frame's destination MAC, its first 6 bytes.
    std::memcpy(sll.sll_addr, frame.data(), 6);
    ssize_t n =
        sendto(s.fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&sll), sizeof(sll));
    return n < 0 ? -errno : 0;
}

int client_send(const Bytes& frame) {
    int rc = -1;
    // The EtherType from frame bytes 12 and 13 becomes the link-level protocol.
    in_netns("cli", [&] { rc = send_frame("vc0", be16_at(&frame[12]), frame); });
    return rc;
}

int client_send_all(const std::vector<Bytes>& frames) {
    int sent = 0;
    in_netns("cli", [&] {
        // One socket serves the whole batch; the result counts the frames for which sendto
        // reported bytes sent.
        Fd s(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_ifindex = static_cast<int>(if_nametoindex("vc0"));
        sll.sll_halen = 6;
        for (const auto& f : frames) {
            sll.sll_protocol = htons(be16_at(&f[12]));
            std::memcpy(sll.sll_addr, f.data(), 6);
            sent += sendto(s.fd, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&sll),
                           sizeof(sll)) > 0;
        }
    });
    return sent;
}

DatagramSender::DatagramSender(uint32_t index, uint16_t proto)
    : sock_(socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(proto))) {
    to_.sll_family = AF_PACKET;
    to_.sll_protocol = htons(proto);
    to_.sll_ifindex = static_cast<int>(index);
    to_.sll_halen = 6;
    std::memcpy(to_.sll_addr, kClientMac, 6);
}

ssize_t DatagramSender::send(const std::string& text) {
    return sendto(sock_.fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to_),
                  sizeof(to_));
}

bool load_tunnel_modules(const std::string& beside) {
    // Modules are taken from the directory of beside; with no slash, rfind gives npos, npos + 1
    // wraps to 0 and the names stay relative.
    const std::string lib = beside.substr(0, beside.rfind('/') + 1);
    // Only the cases' own tunnels: no fallback devices in any namespace.
    write_file("/proc/sys/net/core/fb_tunnels_only_for_init_net", "2");
    for (const char* m : {"bridge", "gre", "ip_gre"}) {
        const int err = load_module(lib + m + ".ko");
        // -EEXIST means the module is already loaded and counts as success.
        if (err && err != -EEXIST) return false;
    }
    return true;
}

void unload_tunnel_modules() {
    // Unloads in the reverse of load order, so ip_gre goes before gre, which it uses.
    for (const char* m : {"ip_gre", "gre", "bridge"}) CHECK_EQ(unload_module(m), 0, m);
    write_file("/proc/sys/net/core/fb_tunnels_only_for_init_net", "0");
}

int udp_socket_bound(const char* addr, uint16_t port, const std::string& device) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The device binding comes before the address bind; the descriptor goes to the caller, who
    // must close it.
    if (!device.empty())
        setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                   static_cast<socklen_t>(device.size()));
    sockaddr_in sa = sockaddr_of(addr, port);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    return fd;
}

sockaddr_in sockaddr_of(const char* addr, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, addr, &sa.sin_addr);
    return sa;
}

std::string recv_text(int fd, int timeout_ms, std::string* from) {
    pollfd p{fd, POLLIN, 0};
    // Timeouts and receive errors come back as text in angle brackets, so callers compare and
    // print one string; datagrams longer than 256 bytes are cut.
    if (poll(&p, 1, timeout_ms) <= 0) return "<nothing>";
    char buf[256];
    sockaddr_in sa{};
    socklen_t sl = sizeof(sa);
    ssize_t n = recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), &sl);
    if (n < 0) return std::string("<") + std::strerror(errno) + ">";
    if (from) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &sa.sin_addr, text, sizeof(text));
        *from = text;
    }
    return std::string(buf, static_cast<size_t>(n));
}

namespace {
// One legacy ethtool request on a device of the current namespace; 0 or -errno.
int ethtool(const std::string& dev, ethtool_value& v) {
    Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    // At most IFNAMSIZ - 1 bytes are copied into the zeroed request, so the name stays terminated.
    std::strncpy(ifr.ifr_name, dev.c_str(), IFNAMSIZ - 1);
    ifr.ifr_data = reinterpret_cast<char*>(&v);
    return ioctl(s.fd, SIOCETHTOOL, &ifr) < 0 ? -errno : 0;
}
}  // namespace

void no_tx_checksum(const std::string& dev) {
    ethtool_value v{ETHTOOL_STXCSUM, 0};
    // The result of the request is ignored.
    ethtool(dev, v);
}

int tx_vlan_offload(const std::string& dev, bool on) {
    // Reads the flag word first so that setting or clearing TX VLAN offload leaves the other flags
    // as they were.
    ethtool_value v{ETHTOOL_GFLAGS, 0};
    if (int err = ethtool(dev, v)) return err;
    v.cmd = ETHTOOL_SFLAGS;
    if (on)
        v.data |= ETH_FLAG_TXVLAN;
    else
        v.data &= ~static_cast<uint32_t>(ETH_FLAG_TXVLAN);
    return ethtool(dev, v);
}

uint64_t snmp(const std::string& netns, const std::string& proto, const std::string& field) {
    std::string text;
    if (netns.empty())
        text = read_file("/proc/net/snmp");
    else
        in_netns(netns, [&] { text = read_file("/proc/net/snmp"); });
    // /proc/net/snmp holds pairs of lines with one prefix, names and then values; walking both in
    // step, proto "Udp" and field "InDatagrams" return the value under that name, and ~0 means not
    // found.
    std::istringstream in(text);
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind(proto + ":", 0) != 0) continue;
        std::istringstream n(names), v(values);
        std::string a, b;
        while (n >> a && v >> b)
            if (a == field) return std::stoull(b);
    }
    return ~0ull;
}

uint64_t proc_net_dev(const std::string& dev, int column) {
    std::istringstream in(read_file("/proc/net/dev"));
    for (std::string line; std::getline(in, line);) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::istringstream name(line.substr(0, colon)), values(line.substr(colon + 1));
        std::string n;
        if (!(name >> n) || n != dev) continue;
        uint64_t v = 0;
        // Reads values up to and including column, counted from 0 after the colon: column 1 reads
        // two values and returns the received packet count, and a short line returns the last
        // value read.
        for (int i = 0; i <= column && values >> v; ++i) {
        }
        return v;
    }
    // ~0 means the device was not listed.
    return ~0ull;
}

}  // namespace kivo_test
