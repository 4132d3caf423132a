// Session control: starting and stopping live sessions (listening, or dictation typed or pasted),
// the commands "start_listening", "stop_listening", "get_status" and "transcribe_file", and the
// guard `refuse_while_busy` that destructive commands run first.
//
// A session exists exactly while `AppState::active_capture` holds a capture. `start_session`
// holds that lock from its "already listening" test until the new capture is stored (the wait of
// up to 5 s for the device included) and takes `current_settings_mu` inside it — the one nested
// pair of the program. Every other lock is taken alone.
//
// Announcements (the "session:start" / "session:stop" events, the status-bar icon, the indicator
// window and the usage events that go with them) go out in the order in which sessions were
// stored in and taken out of `active_capture`: each caller takes its place in that order while it
// holds the lock, waits for the announcements before its own, and returns only once its own has
// gone out. So a stop that takes a capture whose start has not yet been announced is announced
// after that start, and whoever called `stop_session` can rely on "session:stop" being out when
// it returns (the crash recovery's notice comes after it). Waiting is safe because no
// announcement ever waits: the icon and window changes are posted to the main thread and return
// at once, even when the caller is the main thread itself.
//
// A session whose audio stops by itself (the input went away, or the speech worker stopped
// taking it) is ended the same way by `end_lost_session`, from a task: never from the capture
// thread, which `stop_session` joins.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app_core/app_state.hpp"
#include "app_core/audio.hpp"
#include "app_core/dispatch.hpp"
#include "app_core/stt_types.hpp"
#include "platform/app_handle.hpp"
#include "platform/result.hpp"

namespace session {

inline constexpr std::string_view kAlreadyListening = "already listening";
inline constexpr std::string_view kWorkerGone = "inference worker is not running";
inline constexpr std::string_view kStartTimedOut = audio::kStartTimedOut;
inline constexpr std::string_view kNotListening = "not listening";
inline constexpr std::string_view kStopListeningFirst = "stop listening first";
inline constexpr std::string_view kDownloadRunning =
    "wait for the running download to finish (or cancel it) first";

// Starts a session on `device` (none: the setting, else the system default) in `lang` (none: the
// setting). No mode: listening; a mode: dictation. Blocks for up to 5 s while the device starts.
Status start_session(platform::AppHandle& app, std::optional<std::string> device,
                     std::optional<std::string> lang, std::optional<stt::Mode> mode);

// Stops the running session; false when none ran. "session:stop" goes out either way, before
// this returns.
bool stop_session(platform::AppHandle& app);

// Hands to a task the end of the session whose capture has the stop flag `stop`: stopped as
// `stop_session` does, then "stt:notice" {"message": why}. Nothing happens when that session is
// no longer the running one (the user stopped it first). Called by the capture thread.
void end_lost_session(platform::AppHandle& app, std::shared_ptr<std::atomic<bool>> stop,
                      std::string why);

// "stop listening first" while a session runs, the download text while a download runs.
Status refuse_while_busy(AppState& state);

// "get_status", "start_listening", "stop_listening", "transcribe_file".
std::span<const dispatch::Command> commands();

// Timings, replaceable by tests so that nothing waits in real time.
struct Timing {
  std::chrono::milliseconds start_timeout{5000};
  // The monotonic clock of the session length; empty means the steady clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
};
void set_timing(Timing timing);

}  // namespace session
