// The global hot key: registering the combination from the settings with the shell's hot-key
// service, and turning its presses and releases into dictation starts and stops (toggle, or
// push-to-talk when `hotkeyMode` is "ptt").
//
// `handle_hotkey` runs on the main thread; its locks (settings, capture, last press) are taken
// one at a time. `register_hotkey` runs on the caller's thread (the setup step on the main
// thread, "set_settings" on a task); the service serialises its own work.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "app_core/app_state.hpp"
#include "platform/app_handle.hpp"
#include "platform/result.hpp"

namespace shell {

// Removes every registered hot key, then parses and registers `text`. After a failure no hot key
// is registered.
Status register_hotkey(platform::AppHandle& app, std::string_view text);

// One press or release of the registered hot key. Presses within 350 ms of the previous press
// are dropped (the window restarts at every press); releases never are.
void handle_hotkey(platform::AppHandle& app, platform::AppHandle::HotkeyState state);

namespace testing {
// The monotonic clock of the press debounce (empty: the steady clock).
void set_hotkey_clock(std::function<AppState::Clock::time_point()> clock);
}  // namespace testing

}  // namespace shell
