// Any inner packet: a flow key is built or std::invalid_argument is thrown,
// nothing is read past the buffer (ASan), and the key of the same packet with
// addresses and ports swapped equals it and hashes alike.
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "PacketHeaderV4.h"
#include "PacketHeaderV6.h"

#define CHECK(cond) \
    if (!(cond)) std::abort()

namespace {

void swapRanges(std::vector<uint8_t>& p, size_t a, size_t b, size_t n) {
    for (size_t i = 0; i < n; ++i) std::swap(p[a + i], p[b + i]);
}

template <typename Key>
void check(const uint8_t* data, size_t size, size_t addrAt, size_t addrLen, size_t portsAt) {
    try {
        const Key key(data, size);
        std::vector<uint8_t> reversed(data, data + size);
        swapRanges(reversed, addrAt, addrAt + addrLen, addrLen);
        if (key.prot == 6 || key.prot == 17) swapRanges(reversed, portsAt, portsAt + 2, 2);
        const Key back(reversed.data(), reversed.size());
        CHECK(key == back && back == key);
        CHECK(key.hash() == back.hash());
        CHECK(key == key);
        std::ostringstream text;
        text << key;
        CHECK(text.str() == key.text());
    } catch (const std::invalid_argument&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check<PacketHeaderV4>(data, size, 12, 4, 20);
    check<PacketHeaderV6>(data, size, 8, 16, 40);
    return 0;
}
