// The output sinks shared by every unit of skelder.
#include <ostream>
#include <streambuf>

#include "utils.h"

namespace {

// A buffer without a put area: every insertion ends in overflow()/xsputn(),
// which drop the characters and touch no state, so any number of threads may
// write through it at once.
class DiscardBuffer : public std::streambuf {
protected:
    int_type overflow(int_type ch) override { return traits_type::not_eof(ch); }
    std::streamsize xsputn(const char_type*, std::streamsize n) override { return n; }
};

DiscardBuffer discardBuffer;

}  // namespace

std::ostream devNull(&discardBuffer);
std::ostream* debugStream = &devNull;
std::ostream* hexStream = &devNull;
int debugLevel = 0;
