#include "platform/utf8.hpp"

#include <gtest/gtest.h>

TEST(Utf8, LossyReplacesEachMaximalInvalidSubsequence) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated 3-byte sequence: one U+FFFD
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xF4\x90\x80\x80", std::string(12, '\0')},  // above U+10FFFF: four (filled below)
  };
  cases[6].out = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";
  for (auto& c : cases) {
    EXPECT_EQ(utf8::lossy(c.in), c.out) << c.in;
    EXPECT_TRUE(utf8::valid(utf8::lossy(c.in)));
  }
}

TEST(Utf8, TrimUsesUnicodeWhiteSpace) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\u3000word\u00A0", "word"},
      {"\u2028\u2009x\u0085", "x"},
      {"\u200Bx", "\u200Bx"},  // zero-width space is not White_Space
      {" \t\n", ""},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(utf8::trim(c.in), c.out) << c.in;
}

TEST(Utf8, CutsAtCharacterBoundaries) {
  std::string s = "a\xC3\xA9\xE2\x82\xAC";  // a é €
  EXPECT_EQ(utf8::count(s), 3u);
  EXPECT_EQ(utf8::take_chars(s, 2), "a\xC3\xA9");
  EXPECT_EQ(utf8::take_chars(s, 10), s);
  EXPECT_EQ(utf8::cut_bytes(s, 2), "a");
  EXPECT_EQ(utf8::cut_bytes(s, 3), "a\xC3\xA9");
  EXPECT_EQ(utf8::cut_bytes(s, 5), "a\xC3\xA9");
  EXPECT_EQ(utf8::cut_bytes(s, 6), s);
}
