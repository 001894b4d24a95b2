#include "utf8.h"

int utf8_character(const char* text) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char lead = p[0];
    if (lead < 0x80) return 1;
    // The second byte's range is narrower after some leads: that is what
    // rules out overlong forms, surrogates and code points above U+10FFFF.
    int length;
    unsigned char low = 0x80, high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return -1;
    }
    // A NUL is never in range, so reading stops at the end of the text.
    if (p[1] < low || p[1] > high) return -1;
    for (int i = 2; i < length; ++i)
        if (p[i] < 0x80 || p[i] > 0xbf) return -i;
    return length;
}

Utf8Piece utf8_piece(const char* text) {
    const int n = utf8_character(text);
    if (n > 0) return {text, static_cast<size_t>(n), static_cast<size_t>(n)};
    return {UTF8_REPLACEMENT, UTF8_REPLACEMENT_LENGTH, static_cast<size_t>(-n)};
}
