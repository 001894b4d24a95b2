/*
 * Exercises the logging, formatting and parsing helpers from utils.h with gtest, mostly as tables
 * of input and expected text, so any change of output format shows up as a string mismatch.
 * StderrPipe swaps descriptor 2 for a pipe while several threads log, so the test can check that
 * every line arrives whole and none is lost. dump runs hexDump over an exactly sized heap copy,
 * and sequence and hexRow produce bytes together with their expected hex text. parse wraps
 * ParseThreads so that its output vector can be compared directly.
 */
#include "utils.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;

TEST(Timestamp, HasDateTimeAndThreeDigitMilliseconds) {
    const std::string stamp = timestamp();
    // Each 'd' stands for any decimal digit and every other character must match exactly; the
    // 23-character shape is what timestamp() produces.
    const std::string shape = "dddd-dd-dd dd:dd:dd.ddd";
    ASSERT_EQ(stamp.size(), shape.size()) << stamp;
    for (size_t i = 0; i < shape.size(); ++i) {
        EXPECT_TRUE(shape[i] == 'd' ? isdigit(static_cast<unsigned char>(stamp[i]))
                                    : stamp[i] == shape[i])
            << stamp;
    }
}

TEST(LogLine, StampTextNewLine) {
    std::ostringstream out;
    // The hex flag on the caller's stream must not change the line, so logLine may not format
    // anything through that stream's number formatting.
    out << std::hex;
    logLine(out, ": hello 10");
    const std::string line = out.str();
    // 23 stamp characters, plus the 10 characters of text, plus the newline.
    ASSERT_EQ(line.size(), 23u + 10 + 1) << line;
    EXPECT_EQ(line.substr(23), ": hello 10\n");
    // The stamp comes first, so its first dash is at index 4.
    EXPECT_EQ(line[4], '-');
}

// Points standard error (the descriptor itself) at a pipe for its lifetime
// and collects what comes through on a thread of its own.
class StderrPipe {
public:
    // The pipe ends are close-on-exec so that no child process keeps a write end open, which would
    // stop the drain thread from ever seeing end of file.
    StderrPipe() {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        // Buffered C output written before the swap still goes to the old standard error rather
        // than into the pipe.
        std::fflush(stderr);
        // The original descriptor 2 is kept so that finish can put it back.
        saved_ = ::dup(2);
        ::dup2(ends[1], 2);
        ::close(ends[1]);
        // Reads until end of file or an error; end of file arrives only once every write end is
        // closed, and the last one is descriptor 2 until finish restores it.
        drain_ = std::thread([this, in = ends[0]] {
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(in, buffer, sizeof buffer)) > 0)
                text_.append(buffer, static_cast<size_t>(n));
            ::close(in);
        });
    }
    // Closes the pipe's last writing end and returns all that came through.
    std::string finish() {
        // Anything still held in std::cerr is pushed into the pipe before descriptor 2 stops
        // pointing at it.
        std::cerr.flush();
        ::dup2(saved_, 2);
        ::close(saved_);
        // The join returns only after the drain thread has read everything, so text_ is complete
        // and no longer written to.
        drain_.join();
        return text_;
    }

private:
    int saved_ = -1;
    std::thread drain_;
    std::string text_;
};

TEST(LogLine, LinesOfManyThreadsReachStandardErrorWhole) {
    constexpr int WRITERS = 8, LINES = 400;
    // The 300-byte tail makes each line long enough that an interleaved write would split it
    // visibly.
    const std::string tail(300, 'x');
    StderrPipe pipe;
    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; ++w)
        writers.emplace_back([w, &tail] {
            for (int i = 0; i < LINES; ++i)
                logLine(std::cerr, ": writer " + std::to_string(w) + " line " + std::to_string(i) +
                                       " " + tail);
        });
    for (auto& w : writers) w.join();
    const std::string text = pipe.finish();

    std::set<std::string> seen;
    std::istringstream lines(text);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        const std::string stamp = "dddd-dd-dd dd:dd:dd.ddd";
        // A line counts as stamped only if it is longer than the stamp and its first 23 characters
        // fit the digit shape.
        bool stamped = line.size() > stamp.size();
        for (size_t i = 0; stamped && i < stamp.size(); ++i)
            stamped = stamp[i] == 'd' ? isdigit(static_cast<unsigned char>(line[i])) != 0
                                      : line[i] == stamp[i];
        const std::string rest = stamped ? line.substr(stamp.size()) : "";
        // A line is whole when it starts with ": writer " right after the stamp and ends in a
        // space plus the full tail, with nothing of another line spliced in.
        const bool whole =
            rest.rfind(": writer ", 0) == 0 && rest.size() > tail.size() &&
            rest.compare(rest.size() - tail.size() - 1, std::string::npos, " " + tail) == 0;
        EXPECT_TRUE(stamped && whole) << "line " << count << ": " << line;
        if (stamped && whole) seen.insert(rest);
    }
    EXPECT_EQ(count, WRITERS * LINES);
    // Every writer/line pair is distinct, so 3200 distinct texts means no line was lost or
    // duplicated.
    EXPECT_EQ(seen.size(), static_cast<size_t>(WRITERS * LINES));
}

TEST(TimeDiffString, Table) {
    const struct {
        int64_t ms;
        const char* text;
    } cases[] = {
        {0, "0.000s"},
        {1500, "1.500s"},
        {60000, "60.000s"},
        {60001, "1m0.001s"},
        {3600000, "60m0.000s"},
        {86400000, "24h0.000s"},
        {86400000 + 3600000 + 60000 + 1001, "1d 1h1m1.001s"},
        {2 * 86400000, "2d 0.000s"},
        {-1500, "-1.500s"},
    };
    // The base sits 1000 hours after the clock's zero, so base minus 1.5 s in the negative case
    // stays past that zero.
    const auto base = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
    for (const auto& c : cases) {
        EXPECT_EQ(timeDiffString(base + milliseconds(c.ms), base), c.text) << c.ms;
    }
}

TEST(AddrToString, Families) {
    sockaddr_storage ss{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(80);
    inet_pton(AF_INET, "192.0.2.1", &v4->sin_addr);
    // The port is set but does not appear: only the address is converted.
    EXPECT_EQ(addrToString(&ss), "192.0.2.1");

    ss = {};
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(80);
    // The zero groups are compressed to "::" in the result.
    inet_pton(AF_INET6, "2001:db8:0:0::1", &v6->sin6_addr);
    EXPECT_EQ(addrToString(&ss), "2001:db8::1");
    inet_pton(AF_INET6, "::ffff:192.0.2.1", &v6->sin6_addr);
    EXPECT_EQ(addrToString(&ss), "::ffff:192.0.2.1");

    ss = {};
    reinterpret_cast<sockaddr_un*>(&ss)->sun_family = AF_UNIX;
    // Any family other than IPv4 and IPv6 gives the fixed text.
    EXPECT_EQ(addrToString(&ss), "Unknown address family");
}

TEST(StringFormat, FormatsShortAndLongResults) {
    EXPECT_EQ(stringFormat("%d-%s", 42, "x"), "42-x");
    EXPECT_EQ(stringFormat("plain"), "plain");
    EXPECT_EQ(stringFormat(""), "");
    // Far longer than twice the format: needs the retry with the exact size.
    const std::string longArg(1000, 'z');
    // The format "[%s]" is 4 characters long, so the first buffer holds 8 bytes; the
    // 1002-character result needs a second try with 1003 bytes.
    EXPECT_EQ(stringFormat("[%s]", longArg.c_str()), "[" + longArg + "]");
}

std::string dump(const std::vector<unsigned char>& bytes, bool ascii, const std::string& prefix) {
    std::ostringstream out;
    // An exactly-sized heap copy lets ASan catch any over-read.
    std::unique_ptr<unsigned char[]> buf(new unsigned char[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), buf.get());
    // Empty input is passed as a null pointer here and, on the next line, as a non-null pointer
    // with size 0; neither may print anything.
    hexDump(out, bytes.empty() ? nullptr : buf.get(), bytes.size(), ascii, prefix);
    if (bytes.empty()) hexDump(out, buf.get(), 0, ascii, prefix);
    return out.str();
}

std::vector<unsigned char> sequence(size_t n) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i);
    return v;
}

// The expected hex of n bytes from sequence(), starting at index from; each byte appears as "
// %02x" of its index taken modulo 256.
std::string hexRow(size_t from, size_t n) {
    std::string s;
    char b[8];
    for (size_t i = from; i < from + n; ++i) {
        snprintf(b, sizeof b, " %02zx", i & 0xff);
        s += b;
    }
    return s;
}

TEST(HexDump, GoldenLines) {
    EXPECT_EQ(dump({}, true, "P"), "");
    EXPECT_EQ(dump({0x45, 0x00, 0x41}, true, "P"),
              "P0000: 45 00 41" + std::string(87, ' ') + " | E.A\n");
    EXPECT_EQ(dump({0x41}, true, ">> "), ">> 0000: 41" + std::string(93, ' ') + " | A\n");
    EXPECT_EQ(dump({0x41}, false, ""), "0000: 41" + std::string(93, ' ') + "\n");

    const std::string full0 = "0000:" + hexRow(0, 32);
    // "0000:" is 5 characters plus 32 bytes of 3 characters each, 101 in all.
    EXPECT_EQ(full0.size(), 101u);
    EXPECT_EQ(dump(sequence(32), false, "P"), "P" + full0 + "\n");
    EXPECT_EQ(dump(sequence(33), false, "P"),
              "P" + full0 + "\nP0020: 20" + std::string(93, ' ') + "\n");
    EXPECT_EQ(dump(sequence(64), false, ""), full0 + "\n0020:" + hexRow(32, 32) + "\n");
}

TEST(HexDump, PrintableColumnAndStreamStateUntouched) {
    const std::vector<unsigned char> bytes = {0x1f, 0x20, 0x7e, 0x7f, 0x80, 0xff, 'a'};
    const std::string text = dump(bytes, true, "");
    // Only bytes from 0x20 to 0x7e are shown as themselves; 0x1f, 0x7f, 0x80 and 0xff become dots.
    EXPECT_EQ(text.substr(text.size() - 11), " | . ~...a\n");

    std::ostringstream out;
    out << std::dec;
    const unsigned char b = 0xab;
    hexDump(out, &b, 1, false, "");
    // Had hexDump left the hex flag set, 255 would print as "ff".
    out << 255;
    EXPECT_EQ(out.str().substr(out.str().size() - 3), "255");
}

TEST(ToBase60, Table) {
    const struct {
        uint64_t value;
        const char* text;
    } cases[] = {
        {0, "0"}, {59, "X"}, {60, "10"}, {3599, "XX"}, {3600, "100"}, {UINT64_MAX, "uur953OEv0f"},
    };
    for (const auto& c : cases) EXPECT_EQ(toBase60(c.value), c.text) << c.value;
}

std::vector<int> parse(int count, const std::string& affinity) {
    std::vector<int> cores;
    ParseThreads(count, affinity, cores);
    return cores;
}

TEST(ParseThreads, Lists) {
    const struct {
        const char* affinity;
        int count;
        std::vector<int> cores;
    } cases[] = {
        {"", 4, {-1, -1, -1, -1}},
        {"", 0, {-1}},
        {"5", 8, {5}},
        {"1-2,4,7-8", 3, {1, 2, 4, 7, 8}},
        {"3-1", 3, {}},
        {"1,1", 3, {1, 1}},
        {"1,2,", 3, {1, 2}},
        {" 3", 3, {3}},
        {"1-3-5", 3, {1, 2, 3}},
        {"2147483647-2147483647", 1, {INT_MAX}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.count, c.affinity), c.cores) << c.affinity;
    EXPECT_EQ(parse(0, "0-127").size(), 128u);
    EXPECT_EQ(parse(128, "").size(), 128u);
}

TEST(ParseThreads, Errors) {
    // Each of these leaves an entry, or the part before a dash, with no digits, which stoi
    // refuses.
    for (const char* bad : {",1", "1,,2", "1-", "-1", "x", ","}) {
        EXPECT_THROW(parse(1, bad), std::invalid_argument) << bad;
    }
    // Exceeds the range of int, so stoi throws out_of_range rather than invalid_argument.
    EXPECT_THROW(parse(1, "99999999999"), std::out_of_range);

    const struct {
        const char* affinity;
        int count;
        const char* number;
    } tooMany[] = {
        {"0-128", 0, "129"},
        {"", 129, "129"},
        {"0-2147483647", 0, "2147483648"},
        {"0-100,0-100", 0, "202"},
    };
    for (const auto& c : tooMany) {
        try {
            parse(c.count, c.affinity);
            ADD_FAILURE() << c.affinity << " accepted";
        } catch (const std::length_error& e) {
            EXPECT_EQ(e.what(), std::string("The number of threads specified (") + c.number +
                                    ") exceeds the maximum allowed (128). Recompile code and "
                                    "increase MAX_THREADS in utils.h if you need more.");
        }
    }
    EXPECT_THROW(parse(-1, ""), std::length_error);
}

TEST(Sinks, DevNullDiscardsConcurrentWrites) {
    // The sinks default to devNull with debugging off.
    EXPECT_EQ(debugStream, &devNull);
    EXPECT_EQ(hexStream, &devNull);
    EXPECT_EQ(debugLevel, 0);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([t] {
            const unsigned char bytes[40] = {};
            for (int i = 0; i < 2000; ++i) {
                devNull << timestamp() << ": line " << i << " of thread " << t << std::endl;
                logLine(devNull, ": line of thread " + std::to_string(t));
                hexDump(devNull, bytes, sizeof bytes, true, "x ");
            }
        });
    }
    for (auto& w : writers) w.join();
    // Concurrent writes to devNull must leave it in a good state.
    EXPECT_TRUE(devNull.good());
}

}  // namespace
