/*
 * Checks texts as a strict JSON reader and repairs ill-formed UTF-8 so results can be compared.
 * parse_json drives a Reader whose value() dispatches on the next character to members(),
 * string(), literal() or number(). Each of these advances the shared pos and returns false at the
 * first error. string() appends every decoded key and string value to the caller's vector. Both
 * string() and replace_ill_formed_utf8 judge non-ASCII bytes through utf8Prefix, so a character
 * the reader accepts is exactly one the repair keeps.
 */
#include "json_check.h"

#include <algorithm>

namespace {

// How many bytes from `pos` on start some well-formed UTF-8 character, and how
// long the character that its first byte announces is. This works from code
// point ranges rather than byte tables: the bytes seen so far leave an
// interval of possible code points, which must meet those the length may
// encode (no overlong form, no surrogate, nothing above U+10FFFF).
struct Utf8Prefix {
    // Bytes from pos, lead included, that still leave some allowed code point; 0 when the lead
    // alone rules out every one, as for 0xC0 or 0xF5.
    size_t taken;
    // Length the lead byte announces, 2 to 4; 1 for an ASCII byte and for a byte that cannot lead
    // at all, such as a continuation byte, which then has taken 0.
    size_t needed;
};

Utf8Prefix utf8Prefix(const std::string& s, size_t pos) {
    const unsigned char lead = static_cast<unsigned char>(s[pos]);
    if (lead < 0x80) return {1, 1};
    const size_t needed = (lead & 0xe0) == 0xc0   ? 2
                          : (lead & 0xf0) == 0xe0 ? 3
                          : (lead & 0xf8) == 0xf0 ? 4
                                                  : 0;
    if (needed == 0) return {0, 1};
    static const unsigned long kLowest[] = {0, 0, 0x80, 0x800, 0x10000};
    static const unsigned long kHighest[] = {0, 0x7f, 0x7ff, 0xffff, 0x10ffff};
    // Payload bits of the lead: the mask is 0x1f, 0x0f or 0x07 for lengths 2, 3 and 4.
    unsigned long bits = lead & (0xffu >> (needed + 1));
    size_t taken = 0;
    for (size_t k = 1; k <= needed; ++k) {
        if (k > 1) {
            // A character cut off by the end of the string keeps taken at the bytes that are
            // present.
            if (pos + k - 1 >= s.size()) break;
            const unsigned char c = static_cast<unsigned char>(s[pos + k - 1]);
            if ((c & 0xc0) != 0x80) break;
            bits = bits << 6 | (c & 0x3f);
        }
        // The low bits not yet read may be anything, so the candidates run from bits << rest to
        // the same value with all rest bits set, clipped to the length's range. For E0 80: after
        // E0 the range is 0x800..0xfff, and after 80 it is 0x800..0x3f, which is empty, so taken
        // stays 1 (an overlong form).
        const size_t rest = 6 * (needed - k);
        const unsigned long low = std::max(bits << rest, kLowest[needed]);
        const unsigned long high = std::min((bits << rest) | ((1ul << rest) - 1), kHighest[needed]);
        // A range lying wholly inside 0xd800..0xdfff holds only surrogates: ED A0 gives
        // 0xd800..0xd83f and stops at taken 1.
        if (low > high || (low >= 0xd800 && high <= 0xdfff)) break;
        taken = k;
    }
    return {taken, needed};
}

// Recursive-descent state over one text: pos is the next unread byte and depth counts open
// containers. strings must point to a vector, because string() pushes to it.
struct Reader {
    const std::string& text;
    size_t pos = 0;
    std::vector<std::string>* strings;
    int depth = 0;

    bool atEnd() const { return pos >= text.size(); }
    // Gives NUL at the end, which no branch accepts, so callers need no separate end check.
    char peek() const { return atEnd() ? '\0' : text[pos]; }

    void skipBlanks() {
        while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            ++pos;
    }

    bool literal(const char* word) {
        size_t n = std::char_traits<char>::length(word);
        // compare stops at the end of the text, so a truncated word such as "tru" fails without
        // reading past it.
        if (text.compare(pos, n, word) != 0) return false;
        pos += n;
        return true;
    }

    bool digits() {
        size_t start = pos;
        while (!atEnd() && peek() >= '0' && peek() <= '9') ++pos;
        return pos > start;
    }

    bool number() {
        // Follows the JSON grammar: "-0.5e+3" passes. "01" stops after the 0 and leaves the 1 for
        // the caller to reject. "1." and "1e" fail on the missing digits.
        if (peek() == '-') ++pos;
        if (peek() == '0')
            ++pos;
        else if (!digits())
            return false;
        if (peek() == '.') {
            ++pos;
            if (!digits()) return false;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++pos;
            if (peek() == '+' || peek() == '-') ++pos;
            if (!digits()) return false;
        }
        return true;
    }

    static int hexValue(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    static void appendUtf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xc0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3f));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xe0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (code & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (code & 0x3f));
        }
    }

    // Reads the four hex digits of a \u escape.
    bool hex4(unsigned* code) {
        *code = 0;
        for (int i = 0; i < 4; ++i) {
            // pos advances even over a bad digit; the failure ends the whole parse, so that
            // position is not read again.
            int v = atEnd() ? -1 : hexValue(text[pos++]);
            if (v < 0) return false;
            *code = *code * 16 + static_cast<unsigned>(v);
        }
        return true;
    }

    // A \u escape after its backslash and letter; a surrogate only as the
    // first half of a pair directly followed by the second.
    bool unicodeEscape(std::string& decoded) {
        unsigned code;
        if (!hex4(&code)) return false;
        // A low half that comes first is rejected.
        if (code >= 0xdc00 && code <= 0xdfff) return false;
        if (code >= 0xd800 && code <= 0xdbff) {
            unsigned low;
            if (!literal("\\u") || !hex4(&low) || low < 0xdc00 || low > 0xdfff) return false;
            code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
        }
        appendUtf8(decoded, code);
        return true;
    }

    bool string() {
        if (peek() != '"') return false;
        ++pos;
        std::string decoded;
        while (true) {
            if (atEnd()) return false;
            unsigned char c = static_cast<unsigned char>(text[pos++]);
            if (c == '"') break;
            // Raw control bytes must be escaped, tab and newline included.
            if (c < 0x20) return false;
            if (c >= 0x80) {
                Utf8Prefix character = utf8Prefix(text, pos - 1);
                // Any ill-formed or truncated sequence fails the string. A well-formed one is
                // copied whole, and pos skips its remaining bytes.
                if (character.taken != character.needed) return false;
                decoded.append(text, pos - 1, character.needed);
                pos += character.needed - 1;
                continue;
            }
            if (c != '\\') {
                decoded += static_cast<char>(c);
                continue;
            }
            if (atEnd()) return false;
            char e = text[pos++];
            switch (e) {
                case '"':
                    decoded += '"';
                    break;
                case '\\':
                    decoded += '\\';
                    break;
                case '/':
                    decoded += '/';
                    break;
                case 'b':
                    decoded += '\b';
                    break;
                case 'f':
                    decoded += '\f';
                    break;
                case 'n':
                    decoded += '\n';
                    break;
                case 'r':
                    decoded += '\r';
                    break;
                case 't':
                    decoded += '\t';
                    break;
                case 'u':
                    if (!unicodeEscape(decoded)) return false;
                    break;
                default:
                    return false;
            }
        }
        // Keys and values both pass through here, so the vector holds them in text order; strings
        // from a parse that fails later stay appended.
        strings->push_back(decoded);
        return true;
    }

    bool members(char close, bool object) {
        ++pos;
        skipBlanks();
        // Only an empty container is closed here. After a comma no close is looked for, so a
        // trailing comma fails in string() or value().
        if (peek() == close) {
            ++pos;
            return true;
        }
        while (true) {
            if (object) {
                if (!string()) return false;
                skipBlanks();
                if (peek() != ':') return false;
                ++pos;
            }
            if (!value()) return false;
            skipBlanks();
            if (peek() == close) {
                ++pos;
                return true;
            }
            if (peek() != ',') return false;
            ++pos;
            skipBlanks();
        }
    }

    bool value() {
        skipBlanks();
        switch (peek()) {
            case '{':
            case '[': {
                // At most 64 containers may be nested; the 65th opening fails. peek() still sees
                // the opening bracket here, because members() skips it itself.
                if (++depth > 64) return false;
                bool ok = members(peek() == '{' ? '}' : ']', peek() == '{');
                --depth;
                return ok;
            }
            case '"':
                return string();
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            default:
                return number();
        }
    }
};

}  // namespace

bool parse_json(const std::string& text, std::vector<std::string>* strings) {
    Reader reader{text, 0, strings};
    if (!reader.value()) return false;
    reader.skipBlanks();
    // Anything but blanks after the value fails, e.g. "1 2" or "01".
    return reader.atEnd();
}

std::string replace_ill_formed_utf8(const std::string& bytes) {
    std::string out;
    for (size_t pos = 0; pos < bytes.size();) {
        Utf8Prefix character = utf8Prefix(bytes, pos);
        if (character.taken == character.needed) {
            out.append(bytes, pos, character.needed);
            pos += character.needed;
        } else {
            // One U+FFFD replaces each maximal prefix. E2 82 at the end gives a single replacement
            // and advances 2 bytes, while C0 AF gives two, since C0 has taken 0 and advances one
            // byte.
            out += "\xef\xbf\xbd";
            pos += std::max<size_t>(character.taken, 1);
        }
    }
    return out;
}
