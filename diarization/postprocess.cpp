// From speaker probabilities to speaker segments, and whole-file diarization.
#include <algorithm>
#include <cmath>

#include "diarization/sortformer.hpp"

namespace diar_rs::sortformer {

namespace {

// A total order for probabilities: NaN above every number (std::sort needs a strict weak order).
bool below(float a, float b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

uint64_t samples_of(float seconds) { return static_cast<uint64_t>(seconds * 16000.0f); }

}  // namespace

Matrix Sortformer::median_filter(unsigned window, const Matrix& probs) {
  const size_t n = probs.rows, h = window / 2;
  Matrix out(n, probs.cols);
  std::vector<float> values;
  for (size_t k = 0; k < probs.cols; ++k) {
    for (size_t t = 0; t < n; ++t) {
      const size_t lo = t >= h ? t - h : 0, hi = std::min(t + h + 1, n);
      values.clear();
      for (size_t i = lo; i < hi; ++i) values.push_back(probs.at(i, k));
      std::sort(values.begin(), values.end(), below);
      out.at(t, k) = values[(hi - lo) / 2];
    }
  }
  return out;
}

std::vector<SpeakerSegment> Sortformer::binarize(const Matrix& probs) const {
  const uint64_t pad_on = samples_of(pad_onset), pad_off = samples_of(pad_offset);
  const uint64_t min_on = samples_of(min_duration_on), min_off = samples_of(min_duration_off);
  std::vector<SpeakerSegment> result;
  const size_t n = probs.rows;
  for (unsigned k = 0; k < execution::kSpeakers && k < probs.cols; ++k) {
    std::vector<std::pair<size_t, size_t>> turns;
    bool open = false;
    size_t s = 0;
    for (size_t t = 0; t < n; ++t) {
      const float p = probs.at(t, k);  // NaN: neither comparison holds
      if (!open) {
        if (p >= onset) {
          open = true;
          s = t;
        }
      } else if (p < offset) {
        open = false;
        turns.emplace_back(s, t);
      }
    }
    if (open) turns.emplace_back(s, n);

    std::vector<SpeakerSegment> merged;
    for (auto [s0, e0] : turns) {
      const uint64_t start_raw = s0 * kFrameSamples;
      const uint64_t start = start_raw > pad_on ? start_raw - pad_on : 0;
      const uint64_t end = e0 * kFrameSamples + pad_off;
      if (end - start < min_on) continue;
      if (!merged.empty()) {
        SpeakerSegment& last = merged.back();
        const uint64_t gap = start > last.end ? start - last.end : 0;
        if (gap < min_off) {
          last.end = end;
          continue;
        }
      }
      merged.push_back({start, end, k});
    }
    result.insert(result.end(), merged.begin(), merged.end());
  }
  std::stable_sort(
      result.begin(), result.end(),
      [](const SpeakerSegment& a, const SpeakerSegment& b) { return a.start < b.start; });
  return result;
}

std::expected<std::vector<SpeakerSegment>, Error> Sortformer::diarize(std::vector<float> samples) {
  reset_state();
  const uint64_t total = samples.size();
  auto features = extract_mel_features(samples);
  if (!features) return std::unexpected(std::move(features.error()));
  samples = {};
  const size_t T = features->rows;
  const size_t step = chunk_len * kFeatureFramesPerFrame;
  const size_t window = (chunk_len + right_context) * kFeatureFramesPerFrame;
  if (step == 0) return std::vector<SpeakerSegment>{};

  Matrix joined(0, execution::kSpeakers);
  Matrix chunk(window, features->cols);
  for (size_t from = 0; from < T; from += step) {
    const size_t valid = std::min(from + window, T) - from;
    std::fill(chunk.data.begin(), chunk.data.end(), 0.0f);
    std::copy_n(features->data.begin() + static_cast<std::ptrdiff_t>(from * features->cols),
                valid * features->cols, chunk.data.begin());
    auto probs = streaming_update(chunk, valid);
    if (!probs) return std::unexpected(std::move(probs.error()));
    joined = concat_axis1_2d(joined, *probs);
  }
  if (median_window > 1) joined = median_filter(median_window, joined);
  std::vector<SpeakerSegment> segments = binarize(joined);
  std::vector<SpeakerSegment> out;
  out.reserve(segments.size());
  for (SpeakerSegment s : segments) {
    s.end = std::min(s.end, total);
    if (s.end > s.start) out.push_back(s);
  }
  return out;
}

}  // namespace diar_rs::sortformer
