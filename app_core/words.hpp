// The user's custom vocabulary and the corrections it applies to recognised text.
//
// A `Corrector` is made once per session or file job from the settings of that moment and is
// read-only afterwards, so it travels inside the speech worker's command and may be copied
// freely. A `WordFix` is the streaming stage of one live session and belongs to that session on
// the speech worker thread. No locks. Letter case follows Unicode's full lower-casing (ICU, root
// locale); lengths and distances count code points, not bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace words {

class Corrector {
 public:
  Corrector() = default;
  // Takes the words as they are (no trimming or filtering; `make` does that).
  explicit Corrector(std::vector<std::string> words);

  // The usable custom words of `list` (trimmed, none empty, none holding white space), in list
  // order; none when no word remains.
  static std::optional<Corrector> make(const std::vector<std::string>& list);

  const std::vector<std::string>& words() const { return words_; }

  // Replaces every token that matches a custom word (apart from case, or closely enough for a
  // long word) by the word as the user wrote it; everything between tokens is kept.
  std::string fix(std::string_view text) const;

  // Appends the replacement for one finished token to `out` and empties `token`.
  void flush_token(std::string& out, std::u32string& token) const;

 private:
  std::vector<std::string> words_;
  std::vector<std::u32string> lowered_;  // words_ lower-cased, same order
};

// The streaming stage: releases text up to the last white space and holds back the word that
// may still be growing.
struct WordFix {
  Corrector corrector;
  std::string pending;

  explicit WordFix(Corrector c) : corrector(std::move(c)) {}
  // The corrected text that is ready (possibly empty); the unfinished tail stays in `pending`.
  std::string push(std::string_view piece);
  // Ends the held word: takes `pending` out and returns it corrected.
  std::string take_tail();
};

// A token character: Unicode Alphabetic, a number (Nd, Nl, No), or an apostrophe (' or U+2019).
bool is_token_char(char32_t c);
// Unicode full lower-casing of `text` (root locale), as code points.
std::u32string lower(std::string_view text);
// Levenshtein distance over code points.
size_t levenshtein(std::u32string_view a, std::u32string_view b);

}  // namespace words

namespace stt {
// Corrects "text" and every word's "w" in a file transcript JSON array and writes it back
// compactly with sorted keys; none when the text is not a JSON array (the caller keeps it).
std::optional<std::string> fix_words_json(const words::Corrector& corrector,
                                          std::string_view json_text);
}  // namespace stt
