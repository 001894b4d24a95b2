// Reading UTF-8 one character at a time, for texts that must reach the
// daemon as well-formed UTF-8 whatever bytes they were given.
#pragma once

#include <cstddef>

// The UTF-8 form of U+FFFD, which stands for each ill-formed part of a text.
inline constexpr char UTF8_REPLACEMENT[] = "\xef\xbf\xbd";
inline constexpr size_t UTF8_REPLACEMENT_LENGTH = sizeof UTF8_REPLACEMENT - 1;

// Looks at the start of the NUL-terminated `text`, which must not be empty.
// Returns the length of the well-formed character there (1 to 4), or minus
// the length of the ill-formed part there (-1 to -3): the longest start of a
// well-formed character that does not go on as one, or a single byte that
// cannot start any. Each ill-formed part counts as one U+FFFD, as most
// decoders do. Overlong forms, surrogates and code points above U+10FFFF are
// ill-formed.
int utf8_character(const char* text);

// What stands for the start of the NUL-terminated, non-empty `text` in a
// well-formed UTF-8 text: the character there, or U+FFFD for the ill-formed
// part there.
struct Utf8Piece {
    const char* bytes;  // the character itself, or UTF8_REPLACEMENT
    size_t length;      // of `bytes`
    size_t taken;       // bytes of `text` it stands for
};
Utf8Piece utf8_piece(const char* text);
