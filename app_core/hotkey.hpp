// The global hot key: registering the combination from the settings with the shell's hot-key
// service, and turning its presses and releases into dictation starts and stops (toggle, or
// push-to-talk when `hotkeyMode` is "ptt").
//
// Everything here runs on the main thread: the setup step and "set_settings" register, the
// service delivers presses and the loss of its key there. `handle_hotkey` takes its locks
// (settings, capture, last press) one at a time; `apply_hotkey` and `hotkey_lost` take
// `AppState::hotkey_mu` alone, never across a call out.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app_core/app_state.hpp"
#include "platform/app_handle.hpp"
#include "platform/result.hpp"

namespace shell {

// Removes every registered hot key, then parses and registers `text`. After a failure no hot key
// is registered.
Status register_hotkey(platform::AppHandle& app, std::string_view text);

// Makes the service hold `text`: registers it unless it is exactly the text registered now, and
// records the outcome in `state` (that text, or no key and the error). With no key registered
// every call tries again, so a refused key is refused, with its reason, each time it is saved.
Status apply_hotkey(platform::AppHandle& app, AppState& state, const std::string& text);

// Why the settings' hot key is not registered (a refusal at start-up or at the last save, or the
// loss of the key since), or nothing while it is.
std::optional<std::string> hotkey_error(AppState& state);

// The service dropped the registered key (a keyboard change): records that no key is registered,
// with `reason`, so the next save tries the key again, and tells the pages with "hotkey:error".
void hotkey_lost(platform::AppHandle& app, std::string reason);

// One press or release of the registered hot key. Presses within 350 ms of the previous press
// are dropped (the window restarts at every press); releases never are.
void handle_hotkey(platform::AppHandle& app, platform::AppHandle::HotkeyState state);

namespace testing {
// The monotonic clock of the press debounce (empty: the steady clock).
void set_hotkey_clock(std::function<AppState::Clock::time_point()> clock);
}  // namespace testing

}  // namespace shell
