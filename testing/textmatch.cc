/*
 * Compiles a POSIX extended expression on each call and matches it against the whole text or
 * repeatedly along it. Compiled owns the regex_t, so regfree runs however the call ends.
 */
#include "textmatch.h"

#include <regex.h>

#include <stdexcept>

namespace brenlo::testing {

namespace {

class Compiled {
public:
    explicit Compiled(const std::string& ere) {
        if (::regcomp(&re_, ere.c_str(), REG_EXTENDED) != 0)
            throw std::invalid_argument("bad regular expression: " + ere);
    }
    ~Compiled() { ::regfree(&re_); }
    Compiled(const Compiled&) = delete;
    Compiled& operator=(const Compiled&) = delete;
    const regex_t* get() const { return &re_; }

private:
    regex_t re_;
};

}  // namespace

bool fullMatch(const std::string& text, const std::string& ere) {
    // The group anchors an alternation as a whole: "a|b" becomes "^(a|b)$", not "^a|b$".
    Compiled re("^(" + ere + ")$");
    return ::regexec(re.get(), text.c_str(), 0, nullptr, 0) == 0;
}

int countMatches(const std::string& text, const std::string& ere) {
    Compiled re(ere);
    int count = 0;
    const char* at = text.c_str();
    regmatch_t m;
    while (*at != '\0' && ::regexec(re.get(), at, 1, &m, 0) == 0) {
        ++count;
        // rm_eo is relative to at; an empty match at its start moves on by one character so the
        // loop advances.
        at += m.rm_eo > 0 ? m.rm_eo : 1;
    }
    return count;
}

}  // namespace brenlo::testing
