// A live listening or dictation session on the Parakeet engine.
//
// Runs on the speech worker thread, which calls it inside its panic guard with the model it has
// loaded; the session borrows the model and must return before the worker drops it. Everything
// the session creates (the engine's stream, the tag filter, the vocabulary stage, the injector)
// lives and dies inside the call. It reads nothing but its audio channel and returns when that
// channel is closed and drained (the capture was stopped), after a feed failure, or at once when
// it cannot start. An exception from the engine (a panic) propagates to the worker's guard.
#pragma once

#include <chrono>
#include <functional>

#include "app_core/stt.hpp"
#include "app_core/stt_types.hpp"
#include "parakeet/parakeet.hpp"
#include "platform/app_handle.hpp"

namespace stt {

struct LiveParakeetHooks {
  // The monotonic clock behind the held-back vocabulary tail (tests step it by hand).
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

// Quiet time after the last text at which a held-back word is let out.
inline constexpr std::chrono::milliseconds kVocabularyTailDelay{400};

// With a diarizer (a listening session with speaker labels whose model loaded), the session runs
// a diarization worker beside the engine and emits "stt:speaker" for every text piece; the
// diarizer is lent to that worker until the session returns.
void run_live_parakeet(platform::AppHandle& app, const parakeet_rs::Model& model, cmd::Start start,
                       SharedStatus& status, const LiveParakeetHooks& hooks = {},
                       Diarizer* diarizer = nullptr);

}  // namespace stt
