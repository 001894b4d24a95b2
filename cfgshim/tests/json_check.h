// A small strict JSON reader for checking built texts: accepts exactly one
// JSON value (surrounding blanks allowed) and collects the decoded object keys
// and string values in order of appearance. The text must be well-formed
// UTF-8, and a \u escape of a surrogate must be half of a pair.
#pragma once

#include <string>
#include <vector>

bool parse_json(const std::string& text, std::vector<std::string>* strings);

// `bytes` with every ill-formed part replaced by U+FFFD: one replacement for
// each longest run that starts like a well-formed character but cannot go on
// as one, and for each byte that cannot start one.
std::string replace_ill_formed_utf8(const std::string& bytes);
