/*
 * Shared helpers for logging, formatting and parsing configuration. writeWhole is the single
 * output path: logLine and hexDump build each line in full and pass it on in one write followed by
 * a flush, and timestamp supplies the local-time prefix. timeDiffString, addrToString,
 * stringFormatC and toBase60 each depend only on their arguments. PacedReport keeps a
 * mutex-guarded tally so that callers on several threads report at most once per interval.
 * ParseThreads turns a core list into one entry per receiver thread, bounded by MAX_THREADS, and
 * sendUdp builds an IPv4/UDP datagram byte by byte and hands it to sendto.
 */
#include "utils.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace {

const std::string base60Digits = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

std::string tooManyThreads(int64_t entries) {
    return "The number of threads specified (" + std::to_string(entries) +
           ") exceeds the maximum allowed (" + std::to_string(MAX_THREADS) +
           "). Recompile code and increase MAX_THREADS in utils.h if you need more.";
}

}  // namespace

std::string timestamp() {
    using namespace std::chrono;
    // One reading serves both the seconds and the milliseconds, so a stamp
    // taken at a change of second stays consistent.
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    // The milliseconds within the current second, from 0 to 999, taken from the same reading as
    // secs.
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&secs, &local);
    std::ostringstream out;
    // %F %T gives "YYYY-MM-DD HH:MM:SS"; the milliseconds are padded to three digits, for 23
    // characters in all.
    out << std::put_time(&local, "%F %T") << '.' << std::setw(3) << std::setfill('0') << millis;
    return out.str();
}

void writeWhole(std::ostream& os, const std::string& text) {
    // write() leaves the stream's width alone, where << resets it: a shared
    // stream's state is then only read, never changed, by concurrent writers.
    os.write(text.data(), static_cast<std::streamsize>(text.size()));
    os.flush();
}

void logLine(std::ostream& os, const std::string& text) {
    writeWhole(os, timestamp() + text + '\n');
}

// Every call adds one to the tally. Calls before next_ return 0; the first call at or after next_
// moves next_ one interval ahead and returns the whole tally, this call included, resetting it to
// zero.
uint64_t PacedReport::count() {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard guard(mutex_);
    ++held_;
    if (now < next_) return 0;
    next_ = now + interval_;
    return std::exchange(held_, 0);
}

std::string timeDiffString(std::chrono::steady_clock::time_point later,
                           std::chrono::steady_clock::time_point earlier) {
    constexpr int64_t DAY = 86400000, HOUR = 3600000, MINUTE = 60000;
    // Example: 90061001 ms gives "1d ", leaving 3661001; then "1h", leaving 61001; then "1m",
    // leaving 1001, which prints "1.001s". The tests are strict: exactly 60000 ms stays "60.000s".
    int64_t d = std::chrono::duration_cast<std::chrono::milliseconds>(later - earlier).count();
    std::string text;
    if (d > DAY) {
        text += std::to_string(d / DAY) + "d ";
        d %= DAY;
    }
    if (d > HOUR) {
        text += std::to_string(d / HOUR) + "h";
        d %= HOUR;
    }
    if (d > MINUTE) {
        text += std::to_string(d / MINUTE) + "m";
        d %= MINUTE;
    }
    // A negative difference passes none of the tests above and appears only in seconds, such as
    // -1500 giving "-1.500s".
    const float seconds = static_cast<float>(d / 1000.0);
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.3fs", static_cast<double>(seconds));
    return text + buf;
}

std::string addrToString(const sockaddr_storage* addr) {
    char buf[256];
    switch (addr->ss_family) {
        case AF_INET:
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, buf,
                      sizeof(buf));
            // Only the address is converted; the port is ignored.
            return buf;
        case AF_INET6:
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, buf,
                      sizeof(buf));
            return buf;
        default:
            return "Unknown address family";
    }
}

std::string stringFormatC(const char* fmt, ...) {
    // vsnprintf keeps failing only for a broken format; give up on it
    // instead of doubling the buffer for ever.
    constexpr size_t LIMIT = size_t{1} << 24;
    // The first try uses twice the format's length, at least 1 byte. Example: "[%s]" starts with 8
    // bytes; a 1002-character result returns n = 1002, so the second try uses exactly 1003.
    size_t size = 2 * std::char_traits<char>::length(fmt);
    if (size == 0) size = 1;
    while (true) {
        std::unique_ptr<char[]> buf(new char[size]);
        va_list args;
        va_start(args, fmt);
        const int n = std::vsnprintf(buf.get(), size, fmt, args);
        va_end(args);
        // vsnprintf returns the full length it needed, so a result that fits leaves n strictly
        // below size.
        if (n >= 0 && static_cast<size_t>(n) < size) return std::string(buf.get(), n);
        if (n < 0 && size >= LIMIT) return std::string();
        // After an encoding error the buffer is doubled; after a short buffer it becomes exactly
        // the needed length plus the terminator, so that path takes at most two tries.
        size = n < 0 ? 2 * size : static_cast<size_t>(n) + 1;
    }
}

std::ostream& hexDump(std::ostream& os, const unsigned char* data, size_t size, bool asciiToo,
                      const std::string& prefix) {
    constexpr size_t PER_LINE = 32;
    // A null pointer prints nothing; a non-null pointer with size 0 also prints nothing, because
    // the loop never runs.
    if (data == nullptr) return os;
    for (size_t start = 0; start < size; start += PER_LINE) {
        // Each line shows up to 32 bytes, and only the last one can be shorter.
        const size_t n = std::min(PER_LINE, size - start);
        std::string line = prefix;
        char field[32];
        // The offset of the line's first byte, in at least four hex digits.
        std::snprintf(field, sizeof(field), "%04zx:", start);
        line += field;
        for (size_t i = 0; i < n; ++i) {
            std::snprintf(field, sizeof(field), " %02x", data[start + i]);
            line += field;
        }
        // Pad a short last line so that the printable column lines up.
        line.append((PER_LINE - n) * 3, ' ');
        if (asciiToo) {
            line += " | ";
            for (size_t i = 0; i < n; ++i) {
                const unsigned char c = data[start + i];
                // Only bytes from 0x20 to 0x7e are shown as themselves; everything else becomes a
                // dot.
                line += (c >= 0x20 && c <= 0x7e) ? static_cast<char>(c) : '.';
            }
        }
        line += '\n';
        // All formatting happens in the local string, so the caller's stream flags such as hex or
        // width are never changed.
        writeWhole(os, line);
    }
    return os;
}

std::string toBase60(uint64_t value) {
    std::string text;
    // Digits are produced least significant first and inserted at the front. Example: 3600 gives
    // 0, then 60 gives 0, leaving 1, so "100".
    while (value >= 60) {
        text.insert(text.begin(), base60Digits[value % 60]);
        value /= 60;
    }
    // Value 0 still produces one digit.
    text.insert(text.begin(), base60Digits[value]);
    return text;
}

void ParseThreads(int count, std::string affinity, std::vector<int>& cores) {
    if (affinity.empty()) {
        // Only an empty list consults count; with a list, count is ignored.
        if (count < 0) {
            throw std::length_error("The number of threads specified (" + std::to_string(count) +
                                    ") is negative.");
        }
        if (count > MAX_THREADS) throw std::length_error(tooManyThreads(count));
        // A count of 0 still yields one entry; -1 means the thread is left unpinned.
        cores.assign(count == 0 ? 1 : count, -1);
        return;
    }

    // Read every entry and count in 64 bits before expanding anything, so a
    // range such as 0-2147483647 is refused up front and an end of INT_MAX
    // cannot overflow the loop variable.
    std::vector<std::pair<int, int>> ranges;
    int64_t entries = 0;
    for (size_t p = 0; p < affinity.size();) {
        size_t end = affinity.find(',', p);
        if (end == std::string::npos) end = affinity.size();
        const std::string entry = affinity.substr(p, end - p);
        // Skipping past the comma means a trailing comma ends the loop without an empty entry,
        // while ",1" or "1,,2" produce an empty entry that stoi refuses.
        p = end + 1;
        const size_t dash = entry.find('-');
        int first, last;
        if (dash == std::string::npos) {
            // stoi throws invalid_argument when there are no leading digits and out_of_range
            // beyond int; it stops at the first non-digit, so "3-5" after a dash reads as 3.
            first = last = std::stoi(entry, nullptr, 10);
        } else {
            first = std::stoi(entry.substr(0, dash), nullptr, 10);
            last = std::stoi(entry.substr(dash + 1), nullptr, 10);
        }
        // A reversed range such as 3-1 counts nothing and later expands to nothing; duplicate
        // ranges are counted in full.
        if (first <= last) entries += int64_t{last} - first + 1;
        ranges.emplace_back(first, last);
    }
    if (entries > MAX_THREADS) throw std::length_error(tooManyThreads(entries));

    std::vector<int> result;
    result.reserve(entries);
    for (const auto& [first, last] : ranges) {
        // The 64-bit loop variable lets a range ending at INT_MAX terminate.
        for (int64_t cpu = first; cpu <= last; ++cpu) result.push_back(static_cast<int>(cpu));
    }
    // cores is assigned only after every check has passed, so a throw from the list path leaves
    // the caller's vector unchanged.
    cores = std::move(result);
}

bool sendUdp(int sock, uint16_t fromPort, in_addr_t to, uint16_t toPort,
             const unsigned char* payload, ssize_t payloadLen) {
    constexpr size_t IP_HEADER = 20;
    constexpr size_t UDP_HEADER = 8;
    constexpr size_t MAX_DATAGRAM = 65535;  // the total-length field is 16 bits
    constexpr uint8_t TIME_TO_LIVE = 2;
    // Payload can be at most 65535 - 28 = 65507 bytes.
    if (payloadLen < 0 || static_cast<size_t>(payloadLen) > MAX_DATAGRAM - IP_HEADER - UDP_HEADER)
        return false;
    const size_t length = static_cast<size_t>(payloadLen) + IP_HEADER + UDP_HEADER;

    unsigned char datagram[MAX_DATAGRAM];
    auto put16 = [&](size_t offset, uint16_t value) {
        const uint16_t wire = htons(value);
        std::memcpy(datagram + offset, &wire, sizeof wire);
    };
    // Every header byte not set below stays zero, including identification, flags, both checksums
    // and the source address.
    std::memset(datagram, 0, IP_HEADER + UDP_HEADER);
    datagram[0] = 0x45;  // version 4, five words of header
    put16(2, static_cast<uint16_t>(length));
    datagram[8] = TIME_TO_LIVE;
    datagram[9] = IPPROTO_UDP;
    // to is copied as it is, here and into sin_addr, so the caller must pass it in network byte
    // order.
    std::memcpy(datagram + 16, &to, sizeof to);
    put16(20, fromPort);
    put16(22, toPort);
    // The UDP length covers header and payload, such as 13 for a 5-byte payload, whose total IP
    // length is 33.
    put16(24, static_cast<uint16_t>(payloadLen + UDP_HEADER));
    if (payloadLen > 0) std::memcpy(datagram + IP_HEADER + UDP_HEADER, payload, payloadLen);

    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_addr.s_addr = to;
    // True when sendto accepts the datagram; the reported byte count is not compared with length.
    return ::sendto(sock, datagram, length, 0, reinterpret_cast<const sockaddr*>(&destination),
                    sizeof destination) >= 0;
}
