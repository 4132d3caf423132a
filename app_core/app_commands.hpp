// The application shell's own operations and commands: showing and pinning the main window and
// the captions overlay, restarting, launch at login and deleting everything the user stored.
//
// Everything here runs on the main thread (the commands are "main" rows); window calls go through
// the application handle, which carries them out on the shell's main thread. Nothing here keeps
// state: the windows' state lives in the shell, the launch-at-login entry on disk.
#pragma once

#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "app_core/app_state.hpp"
#include "app_core/dispatch.hpp"
#include "platform/app_handle.hpp"
#include "platform/result.hpp"

namespace shell {

inline constexpr std::string_view kOverlayMissing = "overlay window missing";

// Shows the main window and gives it the focus; failures are ignored.
void show_main(platform::AppHandle& app);
// Shows (unpinned) or hides the overlay; broadcasts "overlay:pin" false on show, then
// "overlay:visible".
Status set_overlay_visible(platform::AppHandle& app, bool visible);
// Makes the overlay click-through (pinned) or not; broadcasts "overlay:pin".
Status set_overlay_click_through(platform::AppHandle& app, bool enabled);
// Asks the shell to start the program anew. Returns only when that failed (with the reason), or
// in shells that cannot restart.
Status restart_app(platform::AppHandle& app);

// Everything the user stored, in a fixed order, stopping at the first failure of the busy check,
// the models folder or the language-model step (`llm_wait` bounds the wait for its worker).
Status delete_all_data(platform::AppHandle& app, AppState& state,
                       std::chrono::milliseconds llm_wait = std::chrono::seconds(5));

// "set_overlay_visible", "set_overlay_click_through", "restart_app", "get_autostart",
// "set_autostart", "delete_all_data".
std::span<const dispatch::Command> commands();

}  // namespace shell
