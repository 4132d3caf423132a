// UTF-8 text helpers shared by every module: lossy decoding of foreign bytes, Unicode
// White_Space trimming, and cuts at character boundaries. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utf8 {

// True when `s` is well-formed UTF-8 (no surrogates, no overlongs, at most U+10FFFF).
bool valid(std::string_view s);
// Each maximal invalid subsequence becomes U+FFFD, as the standard's best practice says.
std::string lossy(std::string_view s);
// Decodes valid UTF-8 (invalid bytes decode as U+FFFD).
std::u32string decode(std::string_view s);
std::string encode(std::u32string_view s);
void append(std::string& out, char32_t c);

// Unicode White_Space property (not the C locale's isspace).
bool is_white_space(char32_t c);
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Number of code points (invalid bytes count one each).
size_t count(std::string_view s);
// The first `max_chars` code points.
std::string_view take_chars(std::string_view s, size_t max_chars);
// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view cut_bytes(std::string_view s, size_t max_bytes);

}  // namespace utf8
