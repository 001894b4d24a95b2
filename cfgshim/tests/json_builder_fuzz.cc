// Feeds arbitrary bytes to build_json as keys and string values and checks
// that the result is one valid JSON text in well-formed UTF-8 whose keys and
// strings decode back to what was given, with U+FFFD for each ill-formed part.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "json_builder.h"
#include "json_check.h"

namespace {

// Codes that take a string, and codes that take an int; negative ones leave
// the item out.
const int kStringCodes[] = {'s', 'f', -'s', -'f'};
const int kIntCodes[] = {'i', 'b', -'i', -'b'};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int mode = data[0] & 1;
    const uint8_t selector = data[1];
    // The rest is split at NUL bytes into keys and values.
    std::vector<std::string> parts;
    std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
    for (size_t start = 0;;) {
        size_t end = rest.find('\0', start);
        parts.push_back(rest.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    parts.resize(7);
    const std::string* key = &parts[0];  // keys 0..2, string values 3..5, int from 6
    const std::string* value = &parts[3];
    const int codes[3] = {kStringCodes[selector & 3], kIntCodes[(selector >> 2) & 3],
                          kStringCodes[(selector >> 4) & 3]};
    const int number = static_cast<int>(parts[6].size()) - 3;

    auto stringArg = [](int code, const std::string& s) -> char* {
        return code == 'f' || code == -'f' ? strdup(s.c_str()) : const_cast<char*>(s.c_str());
    };
    char* text;
    if (mode == JSON_OBJECT)
        text = build_json(JSON_OBJECT, 3, codes[0], key[0].c_str(), stringArg(codes[0], value[0]),
                          codes[1], key[1].c_str(), number, codes[2], key[2].c_str(),
                          stringArg(codes[2], value[2]));
    else
        text = build_json(JSON_ARRAY, 3, codes[0], stringArg(codes[0], value[0]), codes[1], number,
                          codes[2], stringArg(codes[2], value[2]));
    if (text == nullptr) abort();

    std::vector<std::string> expected;
    for (int i = 0; i < 3; ++i) {
        if (codes[i] < 0) continue;
        if (mode == JSON_OBJECT) expected.push_back(replace_ill_formed_utf8(key[i]));
        if (i != 1) expected.push_back(replace_ill_formed_utf8(value[i]));
    }
    const std::string built(text);
    if (replace_ill_formed_utf8(built) != built) abort();
    std::vector<std::string> decoded;
    if (!parse_json(built, &decoded) || decoded != expected) abort();
    free(text);
    return 0;
}
