// Masking of the user's home folder and user name in crash texts, and cuts at character
// boundaries. Pure functions of their argument and the environment (read at every call); any
// thread, including one that is panicking.
#pragma once

#include <string>
#include <string_view>

namespace telemetry {

// "USERPROFILE" then "HOME" (at least 4 bytes) become "~", also with backslashes turned into
// slashes; then "USERNAME" then "USER" (at least 3 bytes) between backslashes or between slashes
// become "~" between the same separators. Unset, too short or non-UTF-8 values are skipped.
std::string scrub(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string cap_bytes(std::string_view text, size_t max_bytes);

}  // namespace telemetry
