// The speech worker: one long-lived thread that owns the loaded speech engine (the Parakeet
// engine library or whisper.cpp) and the cached speaker diarizer, and serves `stt::Cmd` one at a
// time — a live session, a file job or an engine reload.
//
// `spawn` starts the thread (detached, never joined) and returns the `Worker` handle; the thread
// ends when every sender of the command channel is gone. Everything else here runs on the worker
// thread: the engine, the diarizer cache and the sessions are touched by it alone. The shared
// status is the only state another thread reads (`get_status`), behind its own leaf mutex that is
// never held while an event is emitted. Events go out through the application handle, which
// outlives the thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app_core/stt_status.hpp"
#include "app_core/stt_types.hpp"
#include "diarization/sortformer.hpp"
#include "platform/app_handle.hpp"
#include "platform/json.hpp"
#include "platform/panic.hpp"
#include "platform/result.hpp"

namespace stt {

// The payload of "file:result": `json` is present exactly when `ok`, `error` exactly when not.
struct FileEvent {
  uint64_t id = 0;
  bool ok = false;
  std::optional<std::string> json;
  std::optional<std::string> error;
};
ojson to_json(const FileEvent& e);

inline constexpr std::string_view kLiveCrashNotice =
    "The speech engine stopped unexpectedly and was restarted. Start listening again to continue.";
inline constexpr std::string_view kFileCrashError =
    "The speech engine stopped unexpectedly on this file and was restarted. Try the file again, "
    "or a different copy of it.";

// Starts the worker thread, which loads the engine at once (status "loading" until then).
// `fallback` is a second engine library tried once, when the Parakeet engine fails to load.
Worker spawn(platform::AppHandle& app, std::filesystem::path engine_library,
             std::filesystem::path model, std::optional<std::filesystem::path> fallback);

// The worker thread's body; returns when every sender of `rx` is gone.
void run(platform::AppHandle& app, std::filesystem::path engine_library,
         std::filesystem::path model, std::optional<std::filesystem::path> fallback,
         chan::Receiver<Cmd> rx, std::shared_ptr<SharedStatus> status);

// The panic message of the exception being handled: its text, or "unknown panic".
std::string current_panic_message();

// Runs `job`; a panic (an exception escaping it) goes to the crash hook, is announced on standard
// error and comes back as the error. `label` names the job in that line.
template <class F>
auto guarded(std::string_view label, F&& job) -> Result<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<R>) {
      job();
      return {};
    } else {
      return job();
    }
  } catch (...) {
    // The standard handling first (crash hook, then the "panicked at" line), as for any panic.
    rt::report_panic(rt::describe_current_exception());
    std::string message = current_panic_message();
    std::fprintf(stderr, "[stt] %.*s panicked: %s; reloading the engine\n",
                 static_cast<int>(label.size()), label.data(), message.c_str());
    return fail(std::move(message));
  }
}

// Speaker labels. The worker caches at most one loaded diarizer with the model path it came
// from; a crash empties the cache. A live session lends the diarizer to its diarization worker
// thread and has it back before the session returns.
using Diarizer = diar_rs::sortformer::Sortformer;
struct DiarCache {
  std::optional<std::filesystem::path> path;
  std::unique_ptr<Diarizer> diarizer;
  void reset() {
    diarizer.reset();
    path.reset();
  }
};
// The diarizer for `wanted`: the cached one when it came from the same path (compared component
// by component), else loaded now and cached, replacing the old one. None without a wanted path
// (the cache stays as it is) or when the load fails (reported as a "[diar]" line on standard
// error; the cache is emptied and the next job tries again).
Diarizer* ensure_diar(DiarCache& cache, const std::optional<std::filesystem::path>& wanted);
// Labels the words of a file transcript JSON with the speakers of the whole file (mono samples
// at `rate`, brought to 16 kHz here). On a failure, an exception such as std::bad_alloc included,
// the JSON comes back unchanged and "[diar] file labels failed: …" goes to standard error; only a
// panic passes through, to the job's guard.
std::string label_file_words(Diarizer& diarizer, std::vector<float> samples, uint32_t rate,
                             std::string transcript_json);

// Fault seam for tests: called with the job's label ("live session", "file transcription") at
// the start of a live session and, in a file job, once "transcribing" is set, and with
// "diarization worker" when a live session's diarization thread starts. A hook that throws makes
// that job (or thread) panic. Empty: none.
void set_fault_hook(std::function<void(std::string_view label)> hook);
// Calls the hook, if any (the jobs' own call sites).
void fault_point(std::string_view label);

}  // namespace stt
