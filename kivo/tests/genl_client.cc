/*
 * A test client for generic netlink that builds requests out of attribute TLVs, wraps them in
 * netlink and genl headers, sends them to the kernel and gathers the replies whose sequence number
 * matches. Request collects padded attribute bytes, GenlSocket::encode adds the headers, and
 * transact runs the exchange. Every message takes a sequence number from the shared counter seq_.
 * resolve asks the controller for a family and fills family_, version_ and groups; send and dump
 * address family_. join and receive then subscribe to multicast groups and read their
 * notifications.
 */
#include "genl_client.h"

#include <arpa/inet.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kivo_test {

namespace {
// Rounds up to the 4-byte netlink alignment: 5 becomes 8, and 8 stays 8.
size_t align4(size_t n) {
    return (n + 3) & ~size_t{3};
}

// nla_len counts the header and the payload but not the padding. After the payload, the whole
// vector is zero-padded to a 4-byte boundary. For example, a 5-byte payload on an aligned vector
// gives nla_len 9 and appends 12 bytes.
void put_attr(std::vector<uint8_t>& out, uint16_t type, const void* data, size_t len) {
    nlattr a{};
    a.nla_len = static_cast<uint16_t>(NLA_HDRLEN + len);
    a.nla_type = type;
    const auto* h = reinterpret_cast<const uint8_t*>(&a);
    out.insert(out.end(), h, h + NLA_HDRLEN);
    const auto* d = static_cast<const uint8_t*>(data);
    out.insert(out.end(), d, d + len);
    out.resize(align4(out.size()), 0);
}

// Keeps a copy of all len bytes. cmd, version, reserved and attrs are filled only when len covers
// both headers; otherwise they keep Message's defaults.
Message parse_message(const uint8_t* p, size_t len) {
    Message m;
    nlmsghdr h;
    std::memcpy(&h, p, sizeof(h));
    m.len = h.nlmsg_len;
    m.type = h.nlmsg_type;
    m.flags = h.nlmsg_flags;
    m.seq = h.nlmsg_seq;
    m.pid = h.nlmsg_pid;
    m.bytes.assign(p, p + len);
    if (len >= NLMSG_HDRLEN + GENL_HDRLEN) {
        m.cmd = p[NLMSG_HDRLEN];
        m.version = p[NLMSG_HDRLEN + 1];
        m.reserved = p[NLMSG_HDRLEN + 2];
        m.attrs = parse_attrs(p + NLMSG_HDRLEN + GENL_HDRLEN, len - NLMSG_HDRLEN - GENL_HDRLEN);
    }
    return m;
}
}  // namespace

// The result is in network byte order, as inet_pton stores it. The return value of inet_pton is
// not checked.
uint32_t ipv4(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

// Also used on nested attribute payloads. Parsing stops at the first header that is truncated,
// that claims fewer bytes than a header, or that runs past len; attributes before it are kept. A
// stored payload excludes its padding, because the padding is skipped through align4.
std::vector<std::pair<uint16_t, std::vector<uint8_t>>> parse_attrs(const uint8_t* p, size_t len) {
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> out;
    size_t off = 0;
    while (off + NLA_HDRLEN <= len) {
        nlattr a;
        std::memcpy(&a, p + off, sizeof(a));
        if (a.nla_len < NLA_HDRLEN || off + a.nla_len > len) break;
        out.emplace_back(a.nla_type,
                         std::vector<uint8_t>(p + off + NLA_HDRLEN, p + off + a.nla_len));
        off += align4(a.nla_len);
    }
    return out;
}

// Linear scan, so when a type appears more than once the first one wins.
const std::vector<uint8_t>* Message::find(uint16_t t) const {
    for (const auto& [type, v] : attrs)
        if (type == t) return &v;
    return nullptr;
}

// Returns 0xffffffff if the attribute is missing or is not exactly 4 bytes, so that result cannot
// be told apart from a stored all-ones value. The value is read in host byte order.
uint32_t Message::u32(uint16_t t) const {
    const auto* v = find(t);
    if (!v || v->size() != 4) return 0xffffffff;
    uint32_t x;
    std::memcpy(&x, v->data(), 4);
    return x;
}

Request& Request::put(uint16_t type, const void* data, size_t len) {
    put_attr(attrs, type, data, len);
    return *this;
}

// The network-order address is stored as an ordinary 4-byte attribute.
Request& Request::addr(uint16_t type, const char* dotted) {
    return u32(type, ipv4(dotted));
}

// Bytes are appended as they are, with no attribute header or padding added.
Request& Request::raw(const std::vector<uint8_t>& bytes) {
    attrs.insert(attrs.end(), bytes.begin(), bytes.end());
    return *this;
}

// If socket or bind fails, fd_ stays -1. Binding with a zero nl_pid lets the kernel choose the
// port. Failures of the two setsockopt calls are ignored.
GenlSocket::GenlSocket(size_t recv_size) : recv_size_(recv_size) {
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
    if (fd_ < 0) return;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0) {
        close(fd_);
        fd_ = -1;
        return;
    }
    int one = 1;
    setsockopt(fd_, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof(one));
    int big = 1 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
}

GenlSocket::~GenlSocket() {
    if (fd_ >= 0) close(fd_);
}

// nlmsg_pid stays zero. With 8 bytes of attrs the length is 16 + 4 + 8 = 28.
std::vector<uint8_t> GenlSocket::encode(uint16_t type, uint16_t flags, uint32_t seq, uint8_t cmd,
                                        uint8_t version, uint8_t reserved,
                                        const std::vector<uint8_t>& attrs) {
    std::vector<uint8_t> out(NLMSG_HDRLEN + GENL_HDRLEN + attrs.size(), 0);
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(out.size());
    h.nlmsg_type = type;
    h.nlmsg_flags = flags;
    h.nlmsg_seq = seq;
    std::memcpy(out.data(), &h, sizeof(h));
    out[NLMSG_HDRLEN] = cmd;
    out[NLMSG_HDRLEN + 1] = version;
    out[NLMSG_HDRLEN + 2] = reserved;
    std::copy(attrs.begin(), attrs.end(), out.begin() + NLMSG_HDRLEN + GENL_HDRLEN);
    return out;
}

// Each poll waits up to 10 seconds for the next datagram. NLMSG_ERROR ends the call with its code,
// which is 0 for an ack, so a plain request ends on its ack. NLMSG_DONE ends only dumps. datagrams
// counts the reads that held at least one matching data message.
Result GenlSocket::transact(const std::vector<uint8_t>& msg, uint32_t seq, bool dump) {
    Result r;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) < 0) {
        r.error = -errno;
        return r;
    }
    std::vector<uint8_t> buf(recv_size_);
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) {
            r.error = -ETIMEDOUT;
            return r;
        }
        ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
        if (n < 0) {
            r.error = -errno;
            return r;
        }
        bool counted = false;
        size_t off = 0;
        while (off + NLMSG_HDRLEN <= static_cast<size_t>(n)) {
            nlmsghdr h;
            std::memcpy(&h, buf.data() + off, sizeof(h));
            // A malformed header drops the rest of this datagram, but reading goes on.
            if (h.nlmsg_len < NLMSG_HDRLEN || off + h.nlmsg_len > static_cast<size_t>(n)) break;
            const uint8_t* p0 = buf.data() + off;
            // The offset moves forward before the sequence check, so skipped messages still
            // advance the walk.
            off += NLMSG_ALIGN(h.nlmsg_len);
            if (h.nlmsg_seq != seq) continue;
            if (h.nlmsg_type == NLMSG_ERROR) {
                int32_t err;
                // The first four bytes after the header hold the code: a negative errno, or 0.
                std::memcpy(&err, p0 + NLMSG_HDRLEN, 4);
                r.error = err;
                return r;
            }
            if (h.nlmsg_type == NLMSG_DONE) {
                if (dump) return r;
                continue;
            }
            if (!counted) {
                ++r.datagrams;
                counted = true;
            }
            r.replies.push_back(parse_message(p0, h.nlmsg_len));
        }
    }
}

// Flags of zero in the request select REQUEST|ACK.
Result GenlSocket::send(const Request& req) {
    uint32_t seq = ++seq_;
    uint16_t flags = req.flags ? req.flags : (NLM_F_REQUEST | NLM_F_ACK);
    return transact(encode(family_, flags, seq, req.cmd, req.version, req.reserved, req.attrs), seq,
                    false);
}

Result GenlSocket::dump(uint8_t cmd) {
    uint32_t seq = ++seq_;
    // Dumps always use genl version 2 and carry no attributes.
    return transact(encode(family_, NLM_F_REQUEST | NLM_F_DUMP, seq, cmd, 2, 0, {}), seq, true);
}

// The name is sent with its terminating NUL, hence size()+1. In the reply, groups is nested twice:
// an outer list with one entry per group, and inside each entry a name and an id. A group without
// an id maps to 0, and a repeated name overwrites the earlier entry.
bool GenlSocket::resolve(const std::string& name) {
    std::vector<uint8_t> attrs;
    put_attr(attrs, CTRL_ATTR_FAMILY_NAME, name.c_str(), name.size() + 1);
    uint32_t seq = ++seq_;
    Result r = transact(
        encode(GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_ACK, seq, CTRL_CMD_GETFAMILY, 1, 0, attrs), seq,
        false);
    if (r.error || r.replies.empty()) return false;
    const Message& m = r.replies.front();
    const auto* id = m.find(CTRL_ATTR_FAMILY_ID);
    if (!id || id->size() < 2) return false;
    std::memcpy(&family_, id->data(), 2);
    version_ = m.u32(CTRL_ATTR_VERSION);
    groups.clear();
    if (const auto* g = m.find(CTRL_ATTR_MCAST_GROUPS)) {
        for (const auto& [idx, body] : parse_attrs(g->data(), g->size())) {
            (void)idx;
            std::string gname;
            uint32_t gid = 0;
            for (const auto& [t, v] : parse_attrs(body.data(), body.size())) {
                if (t == CTRL_ATTR_MCAST_GRP_NAME)
                    gname.assign(reinterpret_cast<const char*>(v.data()));
                if (t == CTRL_ATTR_MCAST_GRP_ID && v.size() == 4) std::memcpy(&gid, v.data(), 4);
            }
            groups[gname] = gid;
        }
    }
    return true;
}

// group is a multicast id, for example a value from groups. Failure returns -errno.
int GenlSocket::join(uint32_t group) {
    if (setsockopt(fd_, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof(group)) < 0)
        return -errno;
    return 0;
}

// Each call uses a fresh 64 KiB buffer and parses only the first message; the rest of the datagram
// is lost. Sequence numbers are not filtered. Returns false on timeout or on a read shorter than a
// netlink header.
bool GenlSocket::receive(Message& m, int timeout_ms) {
    std::vector<uint8_t> buf(1 << 16);
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n < static_cast<ssize_t>(NLMSG_HDRLEN)) return false;
    nlmsghdr h;
    std::memcpy(&h, buf.data(), sizeof(h));
    m = parse_message(buf.data(), std::min<size_t>(h.nlmsg_len, static_cast<size_t>(n)));
    return true;
}

// Sends a delete with ifindex 0xffffffff and ignores its result, then the add. A negative mode
// leaves out ATTR_MODE. Only the add's error is returned.
int attach_only(GenlSocket& nl, uint32_t ifindex, int mode) {
    nl.send(Request(CMD_DEL_IF).u32(ATTR_IFINDEX, 0xffffffff));
    Request r(CMD_ADD_IF);
    r.u32(ATTR_IFINDEX, ifindex);
    if (mode >= 0) r.u8(ATTR_MODE, static_cast<uint8_t>(mode));
    return nl.send(r).error;
}

}  // namespace kivo_test
