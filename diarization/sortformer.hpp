// The streaming Sortformer diarizer: four speakers, log-mel features in, speaker segments out.
//
// A `Sortformer` owns its model session, the mel filter bank, the fixed post-processing values,
// the model's streaming configuration and the streaming state (speaker cache, FIFO, silence
// profile, the live worker's audio buffer). It has no lock: exactly one thread uses it at a time
// (the speech worker during a file job, a live session's diarization worker during the session).
// A failed streaming step leaves the state as it was. Feature extraction may borrow short-lived
// helper threads (a long recording's rows, the next chunk of a file while the model runs); each
// writes only its own rows or buffer and is joined before the call returns, on every path.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "diarization/error.hpp"
#include "diarization/execution.hpp"
#include "diarization/matrix.hpp"

struct kiss_fftr_state;

namespace diar_rs::sortformer {

using error::Error;

// One speaker turn in samples at 16 kHz; end > start in every segment handed out.
struct SpeakerSegment {
  uint64_t start = 0;
  uint64_t end = 0;
  unsigned speaker = 0;
  bool operator==(const SpeakerSegment&) const = default;
};

inline constexpr uint64_t kFrameSamples = 1280;  // one diarization frame: 8 feature frames
inline constexpr uint64_t kHop = 160;            // one feature frame
inline constexpr size_t kFeatureFramesPerFrame = 8;
// Metadata values above this take the key's default: bigger ones size arrays and caches far
// beyond the model's design (and would overflow the sizes computed from them).
inline constexpr uint64_t kMetadataCap = 4096;

inline constexpr const char* kFftRefused = "FFT failed: the 512-point plan was refused";

// The 128 x 257 Slaney mel filter bank with area normalisation.
Matrix mel_filter_bank();

// Log-mel rows of a recording computed a block at a time, the FFT plan, window and band ranges
// kept between blocks. Row t reads only samples 160 t - 257 to 160 t + 255, so any block holds
// exactly the values of the same rows of the whole recording's features. One thread at a time;
// `filters` must outlive it.
class MelFrames {
 public:
  explicit MelFrames(const Matrix& filters);
  ~MelFrames();
  MelFrames(MelFrames&&) noexcept;
  MelFrames& operator=(MelFrames&&) noexcept;

  // Rows [from, to) of the features of `x`, written to `out` ((to - from) x 128 values). False
  // when the FFT plan was refused (nothing written then).
  bool compute(std::span<const float> x, size_t from, size_t to, float* out);

 private:
  struct FftFree {
    void operator()(kiss_fftr_state* c) const;
  };
  const Matrix* filters_;
  std::unique_ptr<kiss_fftr_state, FftFree> cfg_;
  float window_[512] = {};
  std::vector<std::pair<size_t, size_t>> ranges_;  // the non-zero bins of each filter row
};

// Runs work(0) ... work(parts - 1): part 0 on the calling thread, the others on threads made by
// `start` (which throws std::system_error when the system refuses one, as std::thread does).
// After a refusal no more threads are asked for and the remaining parts run on the calling
// thread. Every thread started is joined before it returns.
void run_parts(size_t parts, const std::function<void(size_t)>& work,
               const std::function<std::thread(std::function<void()>)>& start);

// A metadata value: an optional "+", then decimal digits only (at least one) that fit in 64 bits
// and are at most `kMetadataCap`; anything else (absent included) gives `fallback`.
uint64_t parse_metadata_value(const std::optional<std::string>& text, uint64_t fallback);

class Sortformer {
 public:
  // A diarizer without a model (streaming steps fail); the configuration holds the defaults.
  Sortformer();
  // Loads `model`: the session, its contract check (`Model` error on refusal), the metadata and
  // the filter bank, and puts the state into its initial form.
  static std::expected<Sortformer, Error> load(const std::filesystem::path& model,
                                               execution::ModelConfig config = {});

  // ---- configuration ----
  execution::Session session;
  Matrix mel_filters;
  unsigned median_window = 11;
  float onset = 0.641f;
  float offset = 0.561f;
  float pad_onset = 0.229f;
  float pad_offset = 0.079f;
  float min_duration_on = 0.511f;
  float min_duration_off = 0.296f;
  size_t chunk_len = 124;
  size_t fifo_len = 124;
  size_t spkcache_len = 188;
  size_t right_context = 1;

  // ---- streaming state ----
  std::vector<float> audio_buffer;
  Matrix spkcache{0, execution::kEmbedding};
  Matrix fifo{0, execution::kEmbedding};
  Matrix fifo_preds{0, execution::kSpeakers};
  Matrix silence_embedding{1, execution::kEmbedding};
  std::optional<Matrix> spkcache_preds;
  uint64_t silence_frames = 0;
  uint64_t processed_samples = 0;

  void reset_state();

  // (frames, 128) log-mel features of 16 kHz mono samples, frames = n / 160 + 1.
  std::expected<Matrix, Error> extract_mel_features(std::span<const float> samples) const;

  // One streaming step on a (T', 128) chunk of which the first `frames` are real: the chunk's
  // (C, 4) speaker probabilities, C = min(ceil(frames / 8), chunk_len).
  std::expected<Matrix, Error> streaming_update(const Matrix& chunk, size_t frames);

  void update_silence_profile(const Matrix& embs, const Matrix& preds);
  // The same over `rows` rows of (rows, 512) embeddings and (rows, 4) probabilities.
  void update_silence_profile(const float* embs, const float* preds, size_t rows);
  void compress_spkcache();
  static Matrix boost_topk_scores(Matrix scores, size_t count, float scale);
  // The sorted slot values of a compression: flat indices k * rows + t of the `keep` best
  // scores of the padded (rows, 4) array, 99999 for a kept score of -inf.
  static std::vector<size_t> get_topk_indices(const Matrix& scores, size_t keep);
  static Matrix concat_axis1(const Matrix& a, const Matrix& b);
  static Matrix concat_axis1_2d(const Matrix& a, const Matrix& b);

  // Per speaker column, the median of the window cut short at both ends. NaN sorts above every
  // number.
  static Matrix median_filter(unsigned window, const Matrix& probs);
  std::vector<SpeakerSegment> binarize(const Matrix& probs) const;
  // The whole recording (16 kHz mono) in one pass, each chunk's features computed just before its
  // model run (the same values as the whole recording's features); segments sorted by start.
  std::expected<std::vector<SpeakerSegment>, Error> diarize(std::vector<float> samples);

  // Seen with the inputs of every model run, before it (benchmarks record them).
  std::function<void(const execution::RunInputs&)> on_run;
};

}  // namespace diar_rs::sortformer
