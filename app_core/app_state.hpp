// The shared back-end state that commands and handlers reach through the application handle.
//
// Built once by the setup step and never replaced. Every field that changes has a lock of its
// own and locks are taken one at a time, with one exception (lock order): `active_capture_mu`
// may be held while taking `current_settings_mu` — never the other way round. The two channel
// senders (`speech_worker.tx`, `telemetry_handle`) need no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app_core/audio_capture_types.hpp"
#include "app_core/engine_info.hpp"
#include "app_core/llm.hpp"
#include "app_core/settings.hpp"
#include "app_core/stt_types.hpp"
#include "telemetry/telemetry.hpp"

namespace mute {
struct MuteGuard {};  // no output muting on this platform: the slot stays empty
}  // namespace mute

struct AppState {
  using Clock = std::chrono::steady_clock;

  stt::Worker speech_worker;

  std::mutex active_capture_mu;
  std::optional<audio::Capture> active_capture;

  std::mutex current_engine_mu;
  EngineInfo current_engine;

  std::mutex current_settings_mu;
  settings::Settings current_settings;

  std::mutex last_hotkey_mu;
  Clock::time_point last_hotkey = Clock::now() - std::chrono::seconds(60);

  // What the hot-key service holds: the text registered last, or none once a registration has
  // failed (that failure already removed the old key) or the service has dropped the key after a
  // keyboard change, with the reason the settings' key is not registered. Written only on the
  // main thread, which does every registration and hears of every drop.
  std::mutex hotkey_mu;
  std::optional<std::string> registered_hotkey;
  std::optional<std::string> hotkey_error;

  std::mutex download_cancel_mu;
  std::shared_ptr<std::atomic<bool>> download_cancel;  // set exactly while a download runs

  llm::Handle llm_handle;

  std::mutex mute_guard_mu;
  std::optional<mute::MuteGuard> mute_guard;

  telemetry::Telemetry telemetry_handle;

  std::mutex live_started_mu;
  std::optional<Clock::time_point> live_started;

  // Copies under the field's lock.
  settings::Settings settings_copy() {
    std::lock_guard lk(current_settings_mu);
    return current_settings;
  }
  bool capturing() {
    std::lock_guard lk(active_capture_mu);
    return active_capture.has_value();
  }
  bool downloading() {
    std::lock_guard lk(download_cancel_mu);
    return download_cancel != nullptr;
  }
};
