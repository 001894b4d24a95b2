#include "json_check.h"

namespace {

struct Reader {
    const std::string& text;
    size_t pos = 0;
    std::vector<std::string>* strings;
    int depth = 0;

    bool atEnd() const { return pos >= text.size(); }
    char peek() const { return atEnd() ? '\0' : text[pos]; }

    void skipBlanks() {
        while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            ++pos;
    }

    bool literal(const char* word) {
        size_t n = std::char_traits<char>::length(word);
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
        } else {
            out += static_cast<char>(0xe0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (code & 0x3f));
        }
    }

    bool string() {
        if (peek() != '"') return false;
        ++pos;
        std::string decoded;
        while (true) {
            if (atEnd()) return false;
            unsigned char c = static_cast<unsigned char>(text[pos++]);
            if (c == '"') break;
            if (c < 0x20) return false;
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
                case 'u': {
                    unsigned code = 0;
                    for (int i = 0; i < 4; ++i) {
                        int v = atEnd() ? -1 : hexValue(text[pos++]);
                        if (v < 0) return false;
                        code = code * 16 + static_cast<unsigned>(v);
                    }
                    appendUtf8(decoded, code);
                    break;
                }
                default:
                    return false;
            }
        }
        strings->push_back(decoded);
        return true;
    }

    bool members(char close, bool object) {
        ++pos;
        skipBlanks();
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
    return reader.atEnd();
}
