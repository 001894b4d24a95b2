// A small strict JSON reader for checking built texts: accepts exactly one
// JSON value (surrounding blanks allowed) and collects the decoded object keys
// and string values in order of appearance. Bytes from 0x80 up inside strings
// are taken as they are.
#pragma once

#include <string>
#include <vector>

bool parse_json(const std::string& text, std::vector<std::string>* strings);
