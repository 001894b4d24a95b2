// Shared services of skelder: output sinks, log time stamps, texts of
// durations and socket addresses, printf-style formatting, hex dumps, base-60
// interface names and the core lists that size the thread pools.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

// Largest number of worker threads in one pool, and the size of every array of
// thread slots.
constexpr int MAX_THREADS = 128;

// Output sinks. devNull discards everything and is safe for any number of
// concurrent writers. The option parser repoints debugStream/hexStream and
// raises debugLevel before any thread starts; afterwards they are only read.
// Level 0: silent; 1: debug lines; 2: debug lines and packet hex dumps.
extern std::ostream devNull;
extern std::ostream* debugStream;
extern std::ostream* hexStream;
extern int debugLevel;

// Local date and time "YYYY-MM-DD HH:MM:SS.mmm" of the current moment; it
// begins every log line.
std::string timestamp();

// Writes one log line: timestamp(), then text (which begins with ": "), then
// a new line and a flush. The line is built first and written with a single
// insertion, so lines from several threads never interleave. Callers test
// debugLevel before building text for a debug line.
void logLine(std::ostream& os, const std::string& text);

// Writes text with one insertion and flushes, without touching the stream's
// format state (safe on a stream shared by threads).
void writeWhole(std::ostream& os, const std::string& text);

// Counts events of one kind, such as datagrams dropped for the same fault,
// and lets a report of them through at most once an interval: a fault that
// recurs with every datagram must not flood the log and drown every other
// line of the service. Any number of threads may count.
class PacedReport {
public:
    explicit PacedReport(std::chrono::steady_clock::duration interval = std::chrono::seconds(1))
        : interval_(interval) {}
    // Counts one event. When a report is due, returns the number it covers
    // (this event and those held back since the last report); else 0.
    uint64_t count();

private:
    const std::chrono::steady_clock::duration interval_;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point next_{};
    uint64_t held_ = 0;
};

// Text of later - earlier, e.g. "1d 1h1m1.001s" or "0.250s".
std::string timeDiffString(std::chrono::steady_clock::time_point later,
                           std::chrono::steady_clock::time_point earlier);

// The IPv4 or IPv6 address of a socket address as text, without the port.
std::string addrToString(const sockaddr_storage* addr);

// printf-style formatting into a std::string (implementation detail of
// stringFormat; takes only values that printf itself accepts).
std::string stringFormatC(const char* fmt, ...);

template <typename... Args>
std::string stringFormat(std::string fmt, Args... args) {
    return stringFormatC(fmt.c_str(), args...);
}

// Writes size bytes as hex, 32 per line, each line beginning with prefix and
// the offset; with asciiToo a printable column follows. Each line is written
// with one insertion and the stream's format state is left untouched.
std::ostream& hexDump(std::ostream& os, const unsigned char* data, size_t size, bool asciiToo,
                      const std::string& prefix);

// value in base 60, most significant digit first (at most 11 digits, so that
// interface names stay within 15 characters).
std::string toBase60(uint64_t value);

// Builds a core list: with an empty affinity, count unpinned entries (-1; one
// for a count of 0); otherwise the CPUs of a list such as "1-2,4,7-8".
// Throws std::length_error for more than MAX_THREADS entries (or a negative
// count); lets std::stoi's invalid_argument/out_of_range pass for bad numbers.
void ParseThreads(int count, std::string affinity, std::vector<int>& cores);

// Sends payload as one IPv4/UDP datagram over the raw IPv4 socket sock (one
// of protocol IPPROTO_RAW): from UDP port fromPort to address `to` (network
// order) and port toPort, time to live 2, no UDP checksum; the kernel fills in
// the source address, the identification and the header checksum. Ports are
// in host order. The datagram is built in a buffer of the calling thread, so
// any number of threads may send at once. A payload that cannot fit in one
// IPv4 datagram is refused. True when the kernel took the datagram.
bool sendUdp(int sock, uint16_t fromPort, in_addr_t to, uint16_t toPort,
             const unsigned char* payload, ssize_t payloadLen);
