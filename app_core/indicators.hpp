// The two signs that a session runs: the status-bar icon's listening form and, during dictation,
// the click-through listening indicator window. Both post the change to the main thread and return
// at once, from any thread (the main thread included): a caller may be holding its place in the
// session announcements while the main thread waits for that place.
#pragma once

#include "platform/app_handle.hpp"

namespace shell {

// Tooltip "Murmurline is listening" and the icon with its red disc, or back to the idle form.
// Nothing happens while there is no status-bar icon.
void set_tray_listening(platform::AppHandle& app, bool listening);

// Shows the "indicator" window and makes it click-through, or hides it. Failures are ignored.
void set_indicator_visible(platform::AppHandle& app, bool visible);

}  // namespace shell
