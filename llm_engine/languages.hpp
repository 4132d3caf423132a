// The 53 translation languages, the lookups that turn what a page or a setting says into a code
// or an English name, and the chat format of the assistant model. Constants and pure functions,
// any thread.
#pragma once

#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace llm_rs {

struct Language {
  std::string_view code;
  std::string_view name;
};

inline constexpr Language TRANSLATE_LANGUAGES[] = {
    {"ar", "Arabic"},     {"bn", "Bengali"},    {"bg", "Bulgarian"},
    {"ca", "Catalan"},    {"zh", "Chinese"},    {"zh-TW", "Chinese (Traditional)"},
    {"hr", "Croatian"},   {"cs", "Czech"},      {"da", "Danish"},
    {"nl", "Dutch"},      {"en", "English"},    {"et", "Estonian"},
    {"fi", "Finnish"},    {"fr", "French"},     {"de", "German"},
    {"el", "Greek"},      {"gu", "Gujarati"},   {"he", "Hebrew"},
    {"hi", "Hindi"},      {"hu", "Hungarian"},  {"is", "Icelandic"},
    {"id", "Indonesian"}, {"it", "Italian"},    {"ja", "Japanese"},
    {"kn", "Kannada"},    {"ko", "Korean"},     {"lv", "Latvian"},
    {"lt", "Lithuanian"}, {"ms", "Malay"},      {"ml", "Malayalam"},
    {"mr", "Marathi"},    {"no", "Norwegian"},  {"fa", "Persian"},
    {"pl", "Polish"},     {"pt", "Portuguese"}, {"pa", "Punjabi"},
    {"ro", "Romanian"},   {"ru", "Russian"},    {"sr", "Serbian"},
    {"sk", "Slovak"},     {"sl", "Slovenian"},  {"es", "Spanish"},
    {"sw", "Swahili"},    {"sv", "Swedish"},    {"tl", "Tagalog"},
    {"ta", "Tamil"},      {"te", "Telugu"},     {"th", "Thai"},
    {"tr", "Turkish"},    {"uk", "Ukrainian"},  {"ur", "Urdu"},
    {"vi", "Vietnamese"}, {"zu", "Zulu"},
};
static_assert(std::size(TRANSLATE_LANGUAGES) == 53);

// The table's code for a code or an English name (trimmed, ASCII case ignored), else for the part
// before the first "_" or "-" taken as a code; none otherwise.
std::optional<std::string_view> translate_language_code(std::string_view text);
// The English name of a code (exact, else its part before "_" or "-"), without a parenthesised
// part; none when no row has that code.
std::optional<std::string_view> translate_language_name(std::string_view code);
// "<|turn>system\n{system}<turn|>\n<|turn>user\n{user}<turn|>\n<|turn>model\n", both parts
// trimmed; nothing escaped.
std::string gemma4_prompt(std::string_view system, std::string_view user);

}  // namespace llm_rs
