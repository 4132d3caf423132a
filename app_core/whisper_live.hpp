// The live session on whisper.cpp, which has no streaming interface: the chunk stream is cut
// into speech segments by loudness, and each segment is transcribed, corrected, injected (in
// dictation) and broadcast as one "stt:text" piece.
//
// Runs on the speech worker thread for one `stt::Cmd::Start`, owning the command's audio
// receiver and the session's injector until it returns; it returns when the audio channel is
// closed and drained, or at once when dictation cannot start. Transcription blocks the loop;
// chunks arriving meanwhile wait in the unbounded channel.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include "app_core/stt_types.hpp"
#include "app_core/whisper.hpp"
#include "platform/app_handle.hpp"
#include "platform/result.hpp"

namespace stt {

// A chunk louder than this (peak absolute sample) is speech.
inline constexpr float kSpeechPeak = 0.02f;
// Quiet chunks (or receive time-outs) in a row that end a segment: about 1.28 s.
inline constexpr int kQuietChunksToEnd = 8;
// A segment is cut once it holds this many samples (15 s).
inline constexpr size_t kMaxSegmentSamples = 240'000;
// While idle the buffer is cut back to its last kIdleKeepSamples once it passes
// kIdleTrimAbove, so up to a second of lead-in stays before the speech.
inline constexpr size_t kIdleTrimAbove = 16'000;
inline constexpr size_t kIdleKeepSamples = 8'000;

// The transcription of one segment (16 kHz mono) into text, or an error text.
using SegmentTranscriber = std::function<Result<std::string>(const std::vector<float>& samples)>;

struct SegmenterOptions {
  // How long to wait for a chunk before counting a quiet beat.
  std::chrono::milliseconds wait{160};
};

// The segmentation loop with the transcription step supplied by the caller.
void run_segmentation(platform::AppHandle& app, SharedStatus& status, cmd::Start cmd,
                      const SegmentTranscriber& transcribe, SegmenterOptions options = {});

// The live session on a loaded whisper.cpp engine (plain mode, the session's language).
void run_session_whisper(platform::AppHandle& app, SharedStatus& status,
                         const whisper::Engine& engine, cmd::Start cmd);

// The largest absolute sample, not-a-number samples ignored; 0 for an empty chunk.
float peak(const std::vector<float>& chunk);

}  // namespace stt
