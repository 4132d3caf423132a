// From speaker probabilities to speaker segments, and whole-file diarization.
#include <algorithm>
#include <array>
#include <cmath>
#include <system_error>
#include <thread>

#include "diarization/sortformer.hpp"
#include "platform/panic.hpp"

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
  const size_t T = samples.size() / kHop + 1;  // the feature frames of the whole recording
  const size_t step = chunk_len * kFeatureFramesPerFrame;
  const size_t window = (chunk_len + right_context) * kFeatureFramesPerFrame;
  if (step == 0) return std::vector<SpeakerSegment>{};
  const size_t chunks = T / step + (T % step != 0);
  const size_t bands = mel_filters.rows;

  // Only two chunks of features exist at a time: the one the model runs on and the next, which a
  // helper thread computes meanwhile. Each buffer has its own plan and is used by one thread at a
  // time; the helper is joined before its buffer is read or the call returns.
  struct Buffer {
    MelFrames mel;
    Matrix chunk;
    size_t valid = 0;
    bool ok = false;
  };
  std::array<Buffer, 2> buffers{Buffer{MelFrames(mel_filters), Matrix(window, bands)},
                                Buffer{MelFrames(mel_filters), Matrix(window, bands)}};
  auto fill = [&](size_t c, Buffer& b) {
    const size_t from = c * step;
    b.valid = std::min(from + window, T) - from;
    b.ok = b.mel.compute(samples, from, from + b.valid, b.chunk.data.data());
    std::fill(b.chunk.data.begin() + static_cast<std::ptrdiff_t>(b.valid * bands),
              b.chunk.data.end(), 0.0f);
  };
  struct Helper {
    std::thread thread;
    ~Helper() { join(); }
    void join() {
      if (thread.joinable()) thread.join();
    }
  };

  Matrix joined(0, execution::kSpeakers);
  joined.data.reserve(chunks * chunk_len * execution::kSpeakers);
  fill(0, buffers[0]);
  for (size_t c = 0; c < chunks; ++c) {
    Buffer& now = buffers[c % 2];
    Buffer& next = buffers[(c + 1) % 2];
    if (!now.ok) return std::unexpected(error::audio(kFftRefused));
    Helper helper;
    const bool more = c + 1 < chunks;
    if (more) {
      try {
        helper.thread = rt::spawn("", [&fill, &next, c] { fill(c + 1, next); });
      } catch (const std::system_error&) {
        // No thread to spare: the next chunk is computed after this run instead.
      }
    }
    auto probs = streaming_update(now.chunk, now.valid);
    if (helper.thread.joinable()) {
      helper.join();
    } else if (more && probs) {
      fill(c + 1, next);
    }
    if (!probs) return std::unexpected(std::move(probs.error()));
    joined.rows += probs->rows;
    joined.data.insert(joined.data.end(), probs->data.begin(), probs->data.end());
  }
  samples = {};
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
