#include "json_builder.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utf8.h"

int alloc_printf(char** out, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int length = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (length < 0) return length;

    char* text = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
    if (text == nullptr) return -1;
    va_start(ap, fmt);
    int written = vsnprintf(text, static_cast<size_t>(length) + 1, fmt, ap);
    va_end(ap);
    if (written < 0) {
        free(text);
        return written;
    }
    *out = text;
    return written;
}

// The letter of the two-character escape of c, or 0 when c has none.
static char short_escape(unsigned char c) {
    static const char bytes[] = "\"\\\b\f\n\r\t";
    static const char letters[] = "\"\\bfnrt";
    const char* hit = c != 0 ? strchr(bytes, c) : nullptr;
    return hit != nullptr ? letters[hit - bytes] : 0;
}

// One character of a string as it goes into a JSON text: as it is, replaced
// by U+FFFD when it is not well-formed UTF-8, or escaped.
struct EscapedCharacter {
    size_t taken;       // bytes of the input
    size_t length;      // bytes of its form in the JSON text
    const char* bytes;  // that form when copied (the input or U+FFFD); null for an escape
};

static EscapedCharacter escaped_character(const char* p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
        Utf8Piece piece = utf8_piece(p);
        return {piece.taken, piece.length, piece.bytes};
    }
    if (short_escape(c) != 0) return {1, 2, nullptr};
    if (c < 0x20) return {1, 6, nullptr};
    return {1, 1, p};
}

// Returns the body of a JSON string holding `text`: `text` itself when it is
// well-formed UTF-8 and no byte needs an escape (the usual case, so plain text
// costs no copy), else an escaped copy that is also stored in *copy for the
// caller to free. Returns a null pointer when the copy cannot be allocated.
static const char* escape(const char* text, char** copy) {
    size_t escaped = 0;
    bool verbatim = true;
    for (const char* p = text; *p != '\0';) {
        EscapedCharacter character = escaped_character(p);
        escaped += character.length;
        verbatim = verbatim && character.bytes == p;
        p += character.taken;
    }
    if (verbatim) return text;

    char* out = static_cast<char*>(malloc(escaped + 1));
    if (out == nullptr) return nullptr;
    static const char hex[] = "0123456789abcdef";
    char* w = out;
    for (const char* p = text; *p != '\0';) {
        EscapedCharacter character = escaped_character(p);
        unsigned char c = static_cast<unsigned char>(*p);
        if (character.bytes != nullptr) {
            memcpy(w, character.bytes, character.length);
        } else if (char letter = short_escape(c); letter != 0) {
            w[0] = '\\';
            w[1] = letter;
        } else {
            memcpy(w, "\\u00", 4);
            w[4] = hex[c >> 4];
            w[5] = hex[c & 0xf];
        }
        w += character.length;
        p += character.taken;
    }
    *w = '\0';
    *copy = out;
    return out;
}

// Formats prefix + quoted, escaped value (or null) into *slot.
static int format_string(char** slot, const char* prefix, const char* value) {
    if (value == nullptr) return alloc_printf(slot, "%snull", prefix);
    char* copy = nullptr;
    const char* body = escape(value, &copy);
    if (body == nullptr) return -1;
    int rc = alloc_printf(slot, "%s\"%s\"", prefix, body);
    free(copy);
    return rc;
}

// Makes the text in front of an item's value: the quoted key and ": " for an
// object, nothing for an array.
static int format_prefix(char** prefix, const char* key) {
    if (key == nullptr) return alloc_printf(prefix, "%s", "");
    char* copy = nullptr;
    const char* body = escape(key, &copy);
    if (body == nullptr) return -1;
    int rc = alloc_printf(prefix, "\"%s\": ", body);
    free(copy);
    return rc;
}

// Joins the present item texts into the final container text.
static char* join_items(int mode, char** items, int count) {
    size_t length = 2;
    int present = 0;
    for (int i = 0; i < count; ++i) {
        if (items[i] == nullptr) continue;
        length += strlen(items[i]) + (present > 0 ? 2 : 0);
        ++present;
    }
    char* text = static_cast<char*>(malloc(length + 1));
    if (text == nullptr) return nullptr;

    char* w = text;
    *w++ = mode == JSON_OBJECT ? '{' : '[';
    present = 0;
    for (int i = 0; i < count; ++i) {
        if (items[i] == nullptr) continue;
        if (present++ > 0) {
            memcpy(w, ", ", 2);
            w += 2;
        }
        size_t n = strlen(items[i]);
        memcpy(w, items[i], n);
        w += n;
    }
    *w++ = mode == JSON_OBJECT ? '}' : ']';
    *w = '\0';
    return text;
}

char* build_json(int mode, int count, ...) {
    if ((mode != JSON_ARRAY && mode != JSON_OBJECT) || count < 0) return nullptr;
    char** items =
        static_cast<char**>(calloc(count > 0 ? static_cast<size_t>(count) : 1, sizeof(char*)));
    if (items == nullptr) return nullptr;

    va_list ap;
    va_start(ap, count);
    bool failed = false;
    for (int i = 0; i < count && !failed; ++i) {
        int code = va_arg(ap, int);
        const char* key = nullptr;
        if (mode == JSON_OBJECT) {
            key = va_arg(ap, const char*);
            if (key == nullptr) {
                failed = true;
                break;
            }
        }
        char* prefix = nullptr;
        if (format_prefix(&prefix, key) < 0) {
            failed = true;
            break;
        }

        char** slot = &items[i];
        int rc = 0;
        switch (code) {
            case 's':
            case 'f': {
                char* value = va_arg(ap, char*);
                rc = format_string(slot, prefix, value);
                if (code == 'f') free(value);
                break;
            }
            case 'r':
            case 'j': {
                char* value = va_arg(ap, char*);
                rc = alloc_printf(slot, "%s%s", prefix, value != nullptr ? value : "null");
                if (code == 'j') free(value);
                break;
            }
            case 'i':
            case 'I': {
                long long value = code == 'i' ? va_arg(ap, int) : va_arg(ap, long long);
                rc = alloc_printf(slot, "%s%lld", prefix, value);
                break;
            }
            case 'd':
            case 'D':
            case 'e':
            case 'E': {
                bool is_double = code == 'd' || code == 'e';
                long double value = is_double ? va_arg(ap, double) : va_arg(ap, long double);
                rc = code == 'd' || code == 'D' ? alloc_printf(slot, "%s%Lf", prefix, value)
                                                : alloc_printf(slot, "%s%Le", prefix, value);
                break;
            }
            case 'b':
                rc = alloc_printf(slot, "%s%s", prefix, va_arg(ap, int) != 0 ? "true" : "false");
                break;
            case 'n':
                rc = alloc_printf(slot, "%snull", prefix);
                break;
            case -'s':
            case -'r':
                (void)va_arg(ap, const char*);
                break;
            case -'i':
            case -'b':
                (void)va_arg(ap, int);
                break;
            case -'I':
                (void)va_arg(ap, long long);
                break;
            case -'n':
                break;
            case -'f':
            case -'j':
                free(va_arg(ap, char*));
                break;
            case -'d':
                (void)va_arg(ap, double);
                break;
            case -'D':
                (void)va_arg(ap, long double);
                break;
            default:
                rc = -1;
                break;
        }
        free(prefix);
        if (rc < 0) failed = true;
    }
    va_end(ap);

    char* text = failed ? nullptr : join_items(mode, items, count);
    for (int i = 0; i < count; ++i) free(items[i]);
    free(items);
    return text;
}
