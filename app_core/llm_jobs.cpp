// The translation, explanation and summary jobs: which model, which prompt, which sampling, and
// how the answer is shaped. Source languages are detected with CLD2 (in its module, modules.hpp).
#include <algorithm>

#include <fmt/format.h>

#include "app_core/llm_worker.hpp"
#include "app_core/modules.hpp"
#include "llm_engine/languages.hpp"
#include "platform/utf8.hpp"

namespace llm {

namespace {

constexpr std::string_view kTranslateSystem =
    "You translate speech-transcript text to {}. The input may lack punctuation or contain "
    "disfluencies; translate the intended meaning naturally. When earlier lines are provided they "
    "are context only; do not translate them. Reply with only the translation of the final line, "
    "nothing else.";
constexpr std::string_view kTranslateWithContext =
    "Earlier lines (context only):\n{}\n\nTranslate this line:\n{}";
constexpr std::string_view kTranslateGemma =
    "You are a professional {0} ({1}) to {2} ({3}) translator. Your goal is to accurately convey "
    "the meaning and nuances of the original {0} text while adhering to {2} grammar, vocabulary, "
    "and cultural sensitivities.\nProduce only the {2} translation, without any additional "
    "explanations or commentary. Please translate the following {0} text into {2}:\n\n\n{4}";
constexpr std::string_view kTranslateGemmaTurn =
    "<start_of_turn>user\n{}<end_of_turn>\n<start_of_turn>model\n";
constexpr std::string_view kExplainSystem =
    "You explain lines from a speech transcript. Using the surrounding conversation for context, "
    "briefly explain what the line means, including idioms, references, and unusual terms. If a "
    "translation is given, also explain why its key words were chosen. Answer in a few short "
    "sentences, no preamble.";
constexpr std::string_view kSummarySystem =
    "You summarize transcripts. Reply with a concise summary as 3-6 markdown bullet points "
    "covering the key points, decisions, and action items. No preamble.";

std::string trimmed(std::string_view s) { return std::string(utf8::trim(s)); }

bool present(const std::optional<std::string>& s) { return s && !utf8::trim(*s).empty(); }

bool iequals_auto(std::string_view s) {
  if (s.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i)
    if (static_cast<char>(s[i] | 0x20) != "auto"[i]) return false;
  return true;
}

bool cjk_or_hangul(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF);
}

size_t word_count(std::u32string_view s) {
  size_t words = 0;
  bool in_word = false;
  for (char32_t c : s) {
    bool ws = utf8::is_white_space(c);
    if (!ws && !in_word) ++words;
    in_word = !ws;
  }
  return words;
}

bool ascii_punctuation_only(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
  });
}

Result<std::string> summary_of(platform::AppHandle&, ModelSet& models, std::string_view text) {
  auto out = models.generate(true, llm_rs::gemma4_prompt(kSummarySystem, text), kAssistantSampling);
  if (!out) return out;
  return trimmed(*out);
}

}  // namespace

size_t translation_budget(size_t text_bytes) {
  return std::min<size_t>(std::max<size_t>(text_bytes / 2, 128), 1024);
}

std::optional<std::string> detect_source(std::string_view text) {
  std::string_view t = utf8::trim(text);
  std::u32string chars = utf8::decode(t);
  bool worth = std::any_of(chars.begin(), chars.end(), cjk_or_hangul) || word_count(chars) >= 3;
  if (!worth) return std::nullopt;

  auto found = modules::detect_language(t);
  if (!found) return std::nullopt;
  if (found->percent / 100.0 < 0.15) return std::nullopt;

  std::string code(found->code);
  if (code == "iw") code = "he";       // CLD2 keeps the old code of Hebrew
  if (code == "zh-Hant") code = "zh";  // both Chinese scripts are "zh"
  if (std::find(std::begin(DETECTION_CODES), std::end(DETECTION_CODES), code) ==
      std::end(DETECTION_CODES))
    return std::nullopt;
  return code;
}

std::string clean_translation(std::string_view output) {
  std::string_view s = utf8::trim(output);
  for (;;) {
    size_t lf = s.find('\n');
    if (lf == std::string_view::npos) break;
    if (!ascii_punctuation_only(utf8::trim(s.substr(0, lf)))) break;
    s = utf8::trim_start(s.substr(lf + 1));
  }
  return trimmed(s);
}

std::vector<std::string_view> summary_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  if (text.size() <= kSummaryPiece) {
    pieces.push_back(text);
    return pieces;
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t end = std::min(rest.size(), kSummaryPiece);
    if (end < rest.size()) {
      end = utf8::cut_bytes(rest, end).size();
      size_t lf = rest.substr(0, end).rfind('\n');
      if (lf != std::string_view::npos && lf > kSummaryPiece / 2) end = lf;
    }
    pieces.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  return pieces;
}

Result<std::string> translate(platform::AppHandle& app, ModelSet& models, const cmd::Translate& c) {
  const size_t budget = translation_budget(c.text.size());
  if (!models.has_translate_model()) {
    auto name = llm_rs::translate_language_name(c.lang);
    std::string label = name ? std::string(*name) : c.lang;
    if (auto st = models.get(app, true); !st) return fail(st.error());
    std::string system = fmt::format(fmt::runtime(kTranslateSystem), label);
    std::string user = present(c.context) ? fmt::format(fmt::runtime(kTranslateWithContext),
                                                        utf8::trim(*c.context), c.text)
                                          : c.text;
    llm_rs::GenParams p = kAssistantSampling;
    p.max_tokens = budget;
    auto out = models.generate(true, llm_rs::gemma4_prompt(system, user), p);
    if (!out) return out;
    return trimmed(*out);
  }

  std::optional<std::string> source;
  if (c.from && !c.from->empty() && !iequals_auto(*c.from)) {
    if (auto code = llm_rs::translate_language_code(*c.from)) source = std::string(*code);
  }
  if (!source) {
    if (auto loaded = modules::load_cld2(); !loaded) return fail(loaded.error());
    source = detect_source(c.text);
  }
  if (auto st = models.get(app, false); !st) return fail(st.error());

  auto src_code = llm_rs::translate_language_code(source ? *source : "en").value_or("en");
  auto dst_code = llm_rs::translate_language_code(c.lang).value_or("en");
  auto src_name = llm_rs::translate_language_name(src_code).value_or("English");
  auto dst_name = llm_rs::translate_language_name(dst_code).value_or("English");
  std::string instruction = fmt::format(fmt::runtime(kTranslateGemma), src_name, src_code, dst_name,
                                        dst_code, utf8::trim(c.text));
  std::string prompt = fmt::format(fmt::runtime(kTranslateGemmaTurn), utf8::trim(instruction));
  llm_rs::GenParams p{.max_tokens = budget, .temperature = 0.0f};
  auto out = models.generate(false, prompt, p);
  if (!out) return out;
  return clean_translation(*out);
}

Result<std::string> explain(platform::AppHandle& app, ModelSet& models, const cmd::Explain& c) {
  std::optional<std::string> label;
  if (c.lang) {
    auto name = llm_rs::translate_language_name(*c.lang);
    label = name ? std::string(*name) : *c.lang;
  }
  if (auto st = models.get(app, true); !st) return fail(st.error());
  std::string user;
  if (present(c.context)) {
    user += "Conversation so far:\n";
    user += utf8::trim(*c.context);
    user += "\n\n";
  }
  user += "Explain this line:\n";
  user += c.text;
  if (present(c.translation)) {
    if (label)
      user += fmt::format("\n\nIts {} translation:\n{}", *label, utf8::trim(*c.translation));
    else
      user += fmt::format("\n\nIts translation:\n{}", utf8::trim(*c.translation));
  }
  auto out = models.generate(true, llm_rs::gemma4_prompt(kExplainSystem, user), kAssistantSampling);
  if (!out) return out;
  return trimmed(*out);
}

Result<std::string> summarize(platform::AppHandle& app, ModelSet& models, const cmd::Summarize& c) {
  if (auto st = models.get(app, true); !st) return fail(st.error());
  std::string text = c.text;
  // A collection of partial summaries can itself be too long for one prompt: it is summarised
  // again, in pieces, until it fits.
  while (text.size() > kSummaryPiece) {
    std::string collection;
    for (std::string_view piece : summary_pieces(text)) {
      auto s = summary_of(app, models, piece);
      if (!s) return s;
      collection += *s;
      collection += '\n';
    }
    // A model whose summaries are no shorter than their pieces would never get there.
    if (collection.size() >= text.size()) return summary_of(app, models, collection);
    text = std::move(collection);
  }
  return summary_of(app, models, text);
}

}  // namespace llm
