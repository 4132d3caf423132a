#include "app_core/words.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <algorithm>

#include "platform/json.hpp"
#include "platform/utf8.hpp"

namespace words {
namespace {

// The root-locale case map; ICU's conversion functions take it as const, so one shared
// instance serves every thread.
const UCaseMap* case_map() {
  static const UCaseMap* map = [] {
    UErrorCode err = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &err);
    return U_SUCCESS(err) ? m : nullptr;
  }();
  return map;
}

bool contains_white_space(std::string_view s) {
  for (char32_t c : utf8::decode(s))
    if (utf8::is_white_space(c)) return true;
  return false;
}

}  // namespace

bool is_token_char(char32_t c) {
  if (c == U'\'' || c == U'\u2019') return true;
  UChar32 u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(u)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

std::u32string lower(std::string_view text) {
  const UCaseMap* map = case_map();
  std::string src = utf8::lossy(text);
  if (!map || src.empty()) return utf8::decode(src);
  std::string dst(src.size() * 3 / 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map, dst.data(), static_cast<int32_t>(dst.size()), src.data(),
                                     static_cast<int32_t>(src.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      dst.assign(static_cast<size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(err)) break;
    dst.resize(static_cast<size_t>(n));
    return utf8::decode(dst);
  }
  return utf8::decode(src);
}

size_t levenshtein(std::u32string_view a, std::u32string_view b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

Corrector::Corrector(std::vector<std::string> words) : words_(std::move(words)) {
  lowered_.reserve(words_.size());
  for (const auto& w : words_) lowered_.push_back(lower(w));
}

std::optional<Corrector> Corrector::make(const std::vector<std::string>& list) {
  std::vector<std::string> usable;
  for (const auto& entry : list) {
    std::string_view w = utf8::trim(entry);
    if (w.empty() || contains_white_space(w)) continue;
    usable.emplace_back(w);
  }
  if (usable.empty()) return std::nullopt;
  return Corrector(std::move(usable));
}

void Corrector::flush_token(std::string& out, std::u32string& token) const {
  if (token.empty()) return;
  std::string text = utf8::encode(token);
  token.clear();
  std::u32string t = lower(text);
  const std::string* candidate = nullptr;
  size_t best = 0;
  for (size_t k = 0; k < words_.size(); ++k) {
    const std::string& w = words_[k];
    const std::u32string& wl = lowered_[k];
    if (text == w) {
      out += text;
      return;
    }
    if (wl == t) {
      out += w;
      return;
    }
    if (wl.size() < 5 || t.empty() || wl.front() != t.front()) continue;
    size_t limit = wl.size() < 8 ? 1 : 2;
    size_t diff = wl.size() > t.size() ? wl.size() - t.size() : t.size() - wl.size();
    if (diff > limit) continue;
    size_t d = levenshtein(t, wl);
    if (d <= limit && (!candidate || d < best)) {
      candidate = &w;
      best = d;
    }
  }
  out += candidate ? *candidate : text;
}

std::string Corrector::fix(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  std::u32string token;
  for (char32_t c : utf8::decode(text)) {
    if (is_token_char(c)) {
      token += c;
    } else {
      flush_token(out, token);
      utf8::append(out, c);
    }
  }
  flush_token(out, token);
  return out;
}

std::string WordFix::push(std::string_view piece) {
  pending.append(piece);
  std::u32string chars = utf8::decode(pending);
  size_t cut = std::u32string::npos;
  for (size_t i = chars.size(); i > 0; --i) {
    if (utf8::is_white_space(chars[i - 1])) {
      cut = i;
      break;
    }
  }
  if (cut == std::u32string::npos) return {};
  std::string ready = utf8::encode(std::u32string_view(chars).substr(0, cut));
  pending = utf8::encode(std::u32string_view(chars).substr(cut));
  return corrector.fix(ready);
}

std::string WordFix::take_tail() {
  std::string tail = std::move(pending);
  pending.clear();
  return tail.empty() ? std::string() : corrector.fix(tail);
}

}  // namespace words

namespace stt {

std::optional<std::string> fix_words_json(const words::Corrector& corrector,
                                          std::string_view json_text) {
  json doc = json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
  for (auto& el : doc) {
    if (!el.is_object()) continue;
    if (auto it = el.find("text"); it != el.end() && it->is_string())
      *it = corrector.fix(it->get_ref<const std::string&>());
    if (auto it = el.find("words"); it != el.end() && it->is_array()) {
      for (auto& w : *it) {
        if (!w.is_object()) continue;
        if (auto wi = w.find("w"); wi != w.end() && wi->is_string())
          *wi = corrector.fix(wi->get_ref<const std::string&>());
      }
    }
  }
  return dump_compact(doc);
}

}  // namespace stt
