// Language lookups and the assistant model's prompt format.
#include "llm_engine/languages.hpp"

#include "platform/utf8.hpp"

namespace llm_rs {

namespace {

bool iequal_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::string_view before_separator(std::string_view s) { return s.substr(0, s.find_first_of("_-")); }

const Language* by_code(std::string_view code) {
  for (const Language& l : TRANSLATE_LANGUAGES)
    if (iequal_ascii(l.code, code)) return &l;
  return nullptr;
}

}  // namespace

std::optional<std::string_view> translate_language_code(std::string_view text) {
  std::string_view t = utf8::trim(text);
  if (t.empty()) return std::nullopt;
  for (const Language& l : TRANSLATE_LANGUAGES)
    if (iequal_ascii(l.code, t) || iequal_ascii(l.name, t)) return l.code;
  if (const Language* l = by_code(before_separator(t))) return l->code;
  return std::nullopt;
}

std::optional<std::string_view> translate_language_name(std::string_view code) {
  const Language* l = by_code(code);
  if (!l) l = by_code(before_separator(code));
  if (!l) return std::nullopt;
  return l->name.substr(0, l->name.find(" ("));
}

std::string gemma4_prompt(std::string_view system, std::string_view user) {
  std::string p = "<|turn>system\n";
  p += utf8::trim(system);
  p += "<turn|>\n<|turn>user\n";
  p += utf8::trim(user);
  p += "<turn|>\n<|turn>model\n";
  return p;
}

}  // namespace llm_rs
