// Speaker labels in the application: where the diarization model file is, the command that
// reports it, and the attribution of speakers to live text pieces and to the words of file
// transcripts.
//
// `model_path` and the command run on the calling thread and keep no state. An `Attributor`
// belongs to one live session and is used by that session's thread alone; the free functions
// are pure.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app_core/dispatch.hpp"
#include "diarization/sortformer.hpp"
#include "platform/app_handle.hpp"
#include "platform/result.hpp"

namespace diar {

using diar_rs::sortformer::SpeakerSegment;

// The development copy's entry under the developer root (one entry: the backslashes are part of
// its name on this platform).
inline constexpr std::string_view kDevModelEntry =
    "spike\\diar\\diar_streaming_sortformer_4spk-v2.1.onnx";

// The diarization model to use, or none; only tests whether a path exists. "DIAR_MODEL", when
// set, decides alone; then the models folder; then the developer copy.
std::optional<std::filesystem::path> model_path(const platform::AppHandle& app);
// The same rule over explicit inputs (tests).
std::optional<std::filesystem::path> model_path(
    const std::optional<std::filesystem::path>& env_value,
    const std::optional<std::filesystem::path>& models_dir,
    const std::optional<std::filesystem::path>& dev_root);

// "diar_available".
std::span<const dispatch::Command> commands();

// The speaker heard most in [start, end) when that covers at least a fifth of it; none for an
// empty range. Ties go to the higher speaker index.
std::optional<uint8_t> majority_speaker(std::span<const SpeakerSegment> segments, uint64_t start,
                                        uint64_t end);

// Adds "speaker" to the words of element 0 of a file transcript JSON (compact, sorted keys).
// Errors: the JSON reader's text, or "no words array".
Result<std::string> merge_words_json(const std::string& json_text,
                                     std::span<const SpeakerSegment> segments);

// Ties the text pieces of a live session to speakers once diarization has covered them.
class Attributor {
 public:
  struct Span {
    uint64_t seq, start, end;
  };
  // Pieces keep at most the last 8 s of audio; labels look 0.9 s further back than the span.
  static constexpr uint64_t kMaxSpan = 128000;
  static constexpr uint64_t kShift = 14400;

  void record_span(uint64_t seq, uint64_t total);
  void mark_boundary(uint64_t total);
  void absorb(std::vector<SpeakerSegment> segments, uint64_t ready);
  // Removes and labels, in recording order, every pending span ending at or before `horizon`, and
  // forgets the segments no span can reach any more. Work and memory follow what is pending and
  // the last few seconds of segments, not the length of the session.
  std::vector<std::pair<uint64_t, std::optional<uint8_t>>> take_ready(uint64_t horizon);

  uint64_t ready_upto() const { return ready_upto_; }
  const std::deque<Span>& pending() const { return pending_; }
  const std::vector<SpeakerSegment>& segments() const { return segments_; }

 private:
  std::deque<Span> pending_;  // in recording order, so also in order of their ends
  std::vector<SpeakerSegment> segments_;
  uint64_t ready_upto_ = 0;
  uint64_t last_end_ = 0;
};

}  // namespace diar
