#include "app_core/diar.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "app_core/models.hpp"
#include "platform/json.hpp"

namespace diar {

namespace fs = std::filesystem;

namespace {

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Overlap of each speaker (0-3) with [start, end); segments of other indices count for nobody.
std::array<uint64_t, 4> overlaps(std::span<const SpeakerSegment> segments, uint64_t start,
                                 uint64_t end) {
  std::array<uint64_t, 4> o{};
  for (const SpeakerSegment& s : segments) {
    if (s.speaker > 3) continue;
    const uint64_t lo = std::max(start, s.start), hi = std::min(end, s.end);
    if (hi > lo) o[s.speaker] += hi - lo;
  }
  return o;
}

size_t best_of(const std::array<uint64_t, 4>& o) {
  size_t best = 0;
  for (size_t k = 1; k < 4; ++k) {
    if (o[k] >= o[best]) best = k;
  }
  return best;
}

// Seconds to samples, truncated toward zero; negative gives 0 and huge values saturate.
uint64_t to_samples(double seconds) {
  const double v = seconds * 16000.0;
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

uint64_t add_sat(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

}  // namespace

std::optional<fs::path> model_path(const std::optional<fs::path>& env_value,
                                   const std::optional<fs::path>& models_dir,
                                   const std::optional<fs::path>& dev_root) {
  if (env_value) {
    if (path_exists(*env_value)) return env_value;
    return std::nullopt;
  }
  if (models_dir) {
    fs::path p = *models_dir / models::kSpeakersFile;
    if (path_exists(p)) return p;
  }
  if (dev_root) {
    fs::path p = *dev_root / kDevModelEntry;
    if (path_exists(p)) return p;
  }
  return std::nullopt;
}

std::optional<fs::path> model_path(const platform::AppHandle& app) {
  std::optional<fs::path> env_value;
  if (const char* v = std::getenv("DIAR_MODEL")) env_value = fs::path(v);
  std::optional<fs::path> dir;
  if (auto d = models::models_dir(app)) dir = std::move(*d);
  return model_path(env_value, dir, models::dev_root());
}

namespace {

dispatch::Reply diar_available(dispatch::Ctx& c) { return ojson(model_path(c.app).has_value()); }

const dispatch::Command kCommands[] = {
    {"diar_available", dispatch::Runs::Main, dispatch::Needs::Nothing, diar_available},
};

}  // namespace

std::span<const dispatch::Command> commands() { return kCommands; }

std::optional<uint8_t> majority_speaker(std::span<const SpeakerSegment> segments, uint64_t start,
                                        uint64_t end) {
  if (end <= start) return std::nullopt;
  const auto o = overlaps(segments, start, end);
  const size_t best = best_of(o);
  // overlap × 5 ≥ length, without overflowing the product.
  const uint64_t length = end - start;
  if (o[best] >= length / 5 + (length % 5 != 0)) return static_cast<uint8_t>(best);
  return std::nullopt;
}

Result<std::string> merge_words_json(const std::string& json_text,
                                     std::span<const SpeakerSegment> segments) {
  json doc;
  try {
    doc = json::parse(json_text);
  } catch (const json::exception& e) {
    return fail(e.what());  // the reader's own text
  }
  if (!doc.is_array() || doc.empty() || !doc[0].is_object() || !doc[0].contains("words") ||
      !doc[0]["words"].is_array())
    return fail("no words array");
  for (json& word : doc[0]["words"]) {
    if (!word.is_object()) continue;
    auto start = word.find("start");
    auto end = word.find("end");
    if (start == word.end() || end == word.end() || !start->is_number() || !end->is_number())
      continue;
    const uint64_t u = to_samples(start->get<double>()), v = to_samples(end->get<double>());
    auto o = overlaps(segments, u, v);
    size_t best = best_of(o);
    if (o[best] == 0) {
      o = overlaps(segments, u > 6400 ? u - 6400 : 0, add_sat(v, 6400));
      best = best_of(o);
      if (o[best] == 0) continue;
    }
    word["speaker"] = best;
  }
  return dump_compact(doc);
}

void Attributor::record_span(uint64_t seq, uint64_t total) {
  const uint64_t floor = total > kMaxSpan ? total - kMaxSpan : 0;
  pending_.push_back({seq, std::max(last_end_, floor), total});
  last_end_ = total;
}

void Attributor::mark_boundary(uint64_t total) { last_end_ = std::max(last_end_, total); }

void Attributor::absorb(std::vector<SpeakerSegment> segments, uint64_t ready) {
  segments_.insert(segments_.end(), segments.begin(), segments.end());
  ready_upto_ = std::max(ready_upto_, ready);
}

std::vector<std::pair<uint64_t, std::optional<uint8_t>>> Attributor::take_ready(uint64_t horizon) {
  std::vector<std::pair<uint64_t, std::optional<uint8_t>>> out;
  // Spans end at the audio received when they were recorded, which only grows: the spans that
  // are ready are always the oldest ones.
  while (!pending_.empty() && pending_.front().end <= horizon) {
    const Span& s = pending_.front();
    const uint64_t a = s.start > kShift ? s.start - kShift : 0;
    const uint64_t e0 = s.end > kShift ? s.end - kShift : 0;
    const uint64_t b = std::max(e0, a + 1);
    out.emplace_back(s.seq, majority_speaker(segments_, a, b));
    pending_.pop_front();
  }
  // No span to come starts before the oldest pending one or the last end: segments that end
  // before that (shifted back as the labels look) can never overlap one again.
  const uint64_t first = pending_.empty() ? last_end_ : std::min(pending_.front().start, last_end_);
  const uint64_t lowest = first > kShift ? first - kShift : 0;
  std::erase_if(segments_, [&](const SpeakerSegment& s) { return s.end <= lowest; });
  return out;
}

}  // namespace diar
