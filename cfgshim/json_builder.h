// Builds the short JSON texts that cfgshim exchanges with the configuration
// daemon: one object or one array per call, from a list of typed items.
#pragma once

// Container modes of build_json.
#define JSON_ARRAY 0
#define JSON_OBJECT 1

// Formats like printf into a newly allocated string of exactly the needed
// size. Stores it in *out and returns its length; returns a negative value
// (-1 for a failed allocation) and leaves *out unchanged on failure.
int alloc_printf(char** out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Builds one JSON object (mode JSON_OBJECT) or array (mode JSON_ARRAY) from
// `count` items. Keys and string values are escaped, and whatever in them is
// not well-formed UTF-8 becomes U+FFFD, so the text is always valid JSON. Each item is its type
// code (int), then in object mode its key (const char*), then its value argument(s):
//   's' const char*   string (escaped), null for a null pointer
//   'f' char*         as 's', released with free()
//   'r' const char*   ready-made JSON, inserted unchanged; null for a null pointer
//   'j' char*         as 'r', released with free()
//   'i' int, 'I' long long          decimal integer
//   'd' double, 'D' long double     fixed notation, six decimals
//   'e' double, 'E' long double     exponent notation, six decimals
//   'b' int           true / false
//   'n'               null (no value argument)
// The negated codes -'s', -'r', -'i', -'b', -'I', -'n', -'f', -'j', -'d' and
// -'D' read their value argument (releasing it for -'f' and -'j') and leave
// the item out. Any other code fails the build.
// Returns a malloc'd text owned by the caller, or a null pointer on failure.
char* build_json(int mode, int count, ...);
