#include "FlowHash.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace flowhash {
namespace {

Key randomKey() {
    Key key{};
    auto* bytes = reinterpret_cast<unsigned char*>(&key);
    size_t got = 0;
    while (got < sizeof key) {
        const ssize_t n = ::getrandom(bytes + got, sizeof key - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // A key of our own choosing would be a key others can guess.
            std::fputs("skelder: no random key for the flow caches\n", stderr);
            std::abort();
        }
    }
    return key;
}

}  // namespace

const Key processKey = randomKey();

}  // namespace flowhash
