// The subscriber's side of the wire: a client namespace "cli" behind the
// veth pair vk0 (guest side) / vc0 (client side), raw frame sending and
// capture, and small socket helpers.
#pragma once

#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "packet.h"

namespace kivo_test {

inline const uint8_t kClientMac[6] = {0x02, 0, 0, 0, 0x0c, 0x02};
inline const uint8_t kLinkMac[6] = {0x02, 0, 0, 0, 0x0a, 0x01};
// A client MAC that no session has.
inline const uint8_t kStrangerMac[6] = {0x02, 0, 0, 0, 0x0e, 0x01};

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd();
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Sets up the wire: namespace "cli" with vc0 (client 10.9.0.2, MAC kClientMac),
// vk0 in this namespace (MAC kLinkMac), and 10.8.0.1 on dummy0.
void wire_setup();

// Frames of one interface as a packet socket sees them. netns "" is the
// current namespace. Bound to ETH_P_ALL it sees what arrives before any
// receive handler runs; bound to one protocol, only what a handler passed on.
// outgoing: the frames the interface sends instead of those it receives.
class Capture {
public:
    explicit Capture(const std::string& netns = "cli", const std::string& dev = "vc0",
                     uint16_t proto = ETH_P_ALL, bool outgoing = false);
    void drain();
    // Next incoming frame with the given EtherType (any for ETH_P_ALL) (and
    // IPv4 protocol, when not 0); empty when none comes within timeout_ms.
    Bytes next(uint16_t ethertype, uint8_t proto = 0, int timeout_ms = 2000);

private:
    Fd sock_;
    bool outgoing_;
};

// Sends a frame as is on a device of the current namespace; 0 or -errno.
int send_frame(const std::string& dev, uint16_t proto, const Bytes& frame);
// Sends a frame from the client's side of the wire.
int client_send(const Bytes& frame);
// Sends frames back to back through one socket; how many went out.
int client_send_all(const std::vector<Bytes>& frames);

// A datagram packet socket on the device of the given index, which builds
// each frame's header itself, outside the transmit path: EtherType 0x88b5
// unless another is given, to kClientMac.
class DatagramSender {
public:
    explicit DatagramSender(uint32_t index, uint16_t proto = ETH_P_802_EX1);
    // What sendto returned.
    ssize_t send(const std::string& text);

private:
    Fd sock_;
    sockaddr_ll to_{};
};
inline ssize_t send_datagram(uint32_t index, const std::string& text) {
    return DatagramSender(index).send(text);
}

// Bridges and GRE tunnels, for the cases whose links change under a session,
// from the folder of the given module; loaded on demand, so that the other
// cases never see their devices.
bool load_tunnel_modules(const std::string& beside);
void unload_tunnel_modules();

int udp_socket_bound(const char* addr, uint16_t port, const std::string& device = "");
sockaddr_in sockaddr_of(const char* addr, uint16_t port);
// Next datagram's text (and its source), "<nothing>" after timeout_ms.
std::string recv_text(int fd, int timeout_ms = 2000, std::string* from = nullptr);
// Turns transmit checksumming off on a device, so that the stack completes a
// partial checksum in software when the packet leaves through it.
void no_tx_checksum(const std::string& dev);
// Turns the device's VLAN tag insertion (tx-vlan-hw-insert) on or off; off,
// tags are inserted in software. 0 or -errno.
int tx_vlan_offload(const std::string& dev, bool on);
uint64_t snmp(const std::string& netns, const std::string& proto, const std::string& field);
// A counter of a device of the current namespace from /proc/net/dev, by its
// column (sysfs shows the namespace it was mounted in, not the caller's).
constexpr int kTxPackets = 9;
uint64_t proc_net_dev(const std::string& dev, int column);

}  // namespace kivo_test
