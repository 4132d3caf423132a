// The diarization model on ONNX Runtime: the process's one runtime environment, session creation
// with the fixed CPU options, the model's contract, and one model run.
//
// The environment is created on first use and never released (the process ends with `_exit`).
// A `Session` owns its runtime session and is used by one thread at a time (the thread that holds
// its diarizer); moving it hands the session over, destroying it releases it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diarization/error.hpp"
#include "diarization/matrix.hpp"

struct OrtSession;
struct OrtMemoryInfo;

namespace diar_rs::execution {

using error::Error;

inline constexpr size_t kMelBands = 128;
inline constexpr size_t kEmbedding = 512;
inline constexpr size_t kSpeakers = 4;

// The six inputs of one model run; the three arrays are read in place, never copied.
struct RunInputs {
  const Matrix* chunk = nullptr;  // (1, T', 128)
  int64_t frames = 0;             // T
  const Matrix* spkcache = nullptr;
  const Matrix* fifo = nullptr;
};

// The two outputs of one run, batch 0, shaped as the runtime gave them.
struct RunOutputs {
  Matrix preds;  // "spkcache_fifo_chunk_preds"
  Matrix embs;   // "chunk_pre_encode_embs"
};

class Session {
 public:
  Session() = default;  // no model: every run fails
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  explicit operator bool() const { return session_ != nullptr; }

  // Checks that the model has exactly the six inputs (names, element types, ranks, declared
  // widths 128 and 512) and both outputs (float, rank 3, declared widths 4 and 512). The text
  // says what is wrong.
  std::expected<void, std::string> check_contract() const;

  // The custom metadata values of `keys`, in order; each absent when the key is missing or its
  // lookup failed. None at all when the metadata cannot be read.
  std::optional<std::vector<std::optional<std::string>>> custom_metadata(
      const std::vector<const char*>& keys) const;

  // One model run. A failure to create an input or to run is `Runtime`; an output that is not a
  // float tensor of at least three dimensions is `Model` ("Failed to extract …" / "Failed to
  // reshape …").
  std::expected<RunOutputs, Error> run(const RunInputs& in) const;

 private:
  friend struct ModelConfig;
  OrtSession* session_ = nullptr;
  OrtMemoryInfo* memory_ = nullptr;
};

struct ModelConfig {
  unsigned intra_threads = 4;
  unsigned inter_threads = 1;

  // Creates the session from the model file with automatic device selection (most efficient),
  // graph optimisation level 3 and the thread counts above. Every failure is `Runtime`; a path
  // that is missing or is not a regular file (a FIFO would block the runtime forever) is refused
  // before the runtime sees it.
  std::expected<Session, Error> build_session(const std::filesystem::path& model) const;
};

}  // namespace diar_rs::execution
