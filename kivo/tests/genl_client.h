// Raw generic-netlink client for the guest tests: builds requests byte by
// byte (so tests can send odd lengths, flags and reserved bytes), reads
// acknowledgements and parses replies, dumps and multicast reports.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kivo_test {

enum Cmd : uint8_t {
    CMD_NOOP = 0,
    CMD_CREATE,
    CMD_DELETE,
    CMD_MODIFY,
    CMD_GET,
    CMD_ADD_IF,
    CMD_DEL_IF,
    REP_PKT,
    CMD_ADD_EXCLUDE,
    CMD_DEL_EXCLUDE,
    CMD_ADD_NET,
    CMD_DEL_NET,
};
enum Attr : uint16_t {
    ATTR_ADDR = 1,
    ATTR_PEER_ADDR,
    ATTR_MAC_LEARN,
    ATTR_HWADDR,
    ATTR_MASK,
    ATTR_IFINDEX,
    ATTR_LINK_IFINDEX,
    ATTR_ETH_HDR,
    ATTR_IP_HDR,
    ATTR_MODE,
    ATTR_ARP_HDR,
};

// One request under construction: generic header plus attributes.
struct Request {
    uint8_t cmd = 0;
    uint8_t version = 2;
    uint8_t reserved = 0;
    uint16_t flags = 0;  // 0 = NLM_F_REQUEST | NLM_F_ACK
    std::vector<uint8_t> attrs;

    explicit Request(uint8_t c) : cmd(c) {}
    Request& put(uint16_t type, const void* data, size_t len);
    Request& u32(uint16_t type, uint32_t v) { return put(type, &v, 4); }
    Request& u8(uint16_t type, uint8_t v) { return put(type, &v, 1); }
    // An IPv4 address given as text goes in network order.
    Request& addr(uint16_t type, const char* dotted);
    Request& raw(const std::vector<uint8_t>& bytes);  // appended as is
};

// A parsed message from the kernel.
struct Message {
    uint16_t type = 0, flags = 0;
    uint32_t seq = 0, pid = 0, len = 0;
    uint8_t cmd = 0, version = 0, reserved = 0;
    std::vector<uint8_t> bytes;                                    // the whole message
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> attrs;  // top level, in order
    const std::vector<uint8_t>* find(uint16_t t) const;
    uint32_t u32(uint16_t t) const;  // 0xffffffff when absent
};

struct Result {
    int error = 0;  // 0 or -errno from the acknowledgement
    std::vector<Message> replies;
    int datagrams = 0;  // how many reads carried the replies
};

class GenlSocket {
public:
    // recv_size bounds what one read takes, and so how much the kernel puts
    // into one dump datagram.
    explicit GenlSocket(size_t recv_size = 65536);
    ~GenlSocket();
    GenlSocket(const GenlSocket&) = delete;
    GenlSocket& operator=(const GenlSocket&) = delete;
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Resolves a family through the controller; false when it is unknown.
    bool resolve(const std::string& name);
    uint16_t family() const { return family_; }
    uint32_t family_version() const { return version_; }
    std::map<std::string, uint32_t> groups;

    Result send(const Request& r);  // do request, waits for the ack
    Result dump(uint8_t cmd);       // dump request, collects to NLMSG_DONE
    // Joins a multicast group: 0 or -errno.
    int join(uint32_t group);
    // Reads one multicast message, waiting up to timeout_ms; false on none.
    bool receive(Message& m, int timeout_ms);

private:
    Result transact(const std::vector<uint8_t>& msg, uint32_t seq, bool dump);
    std::vector<uint8_t> encode(uint16_t type, uint16_t flags, uint32_t seq, uint8_t cmd,
                                uint8_t version, uint8_t reserved,
                                const std::vector<uint8_t>& attrs);
    int fd_ = -1;
    uint16_t family_ = 0;
    uint32_t version_ = 0;
    uint32_t seq_ = 1000;
    size_t recv_size_;
};

std::vector<std::pair<uint16_t, std::vector<uint8_t>>> parse_attrs(const uint8_t* p, size_t len);

// Leaves ifindex the only attached interface, in the given mode (-1: no mode
// attribute, the module's default); 0 or -errno of the attach.
int attach_only(GenlSocket& nl, uint32_t ifindex, int mode);
uint32_t ipv4(const char* dotted);  // network order

}  // namespace kivo_test
