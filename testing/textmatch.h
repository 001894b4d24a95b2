// Matching test output against POSIX extended regular expressions ([0-9], not
// \d). Unlike std::regex, regcomp builds warning-free in sanitizer builds.
#pragma once

#include <string>

namespace brenlo::testing {

// True when `ere` matches the whole of `text`; throws on a bad expression.
bool fullMatch(const std::string& text, const std::string& ere);

// Number of non-overlapping matches of `ere` in `text`.
int countMatches(const std::string& text, const std::string& ere);

}  // namespace brenlo::testing
