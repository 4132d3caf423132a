// The two signs that a session runs: the status-bar icon's listening form and, during dictation,
// the click-through listening indicator window. Both post the change to the main thread and return
// at once, from any thread (the main thread included): a caller may be holding its place in the
// session announcements while the main thread waits for that place.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/app_handle.hpp"

namespace shell {

inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kTrayIdle = "Murmurline";
inline constexpr std::string_view kTrayListening = "Murmurline is listening";

// A copy of the shell's default window icon, the status-bar icon's base picture; none when the
// shell has no icon.
std::optional<platform::RgbaImage> tray_base_image(const platform::AppHandle& app);

// Tooltip "Murmurline is listening" and the icon with its red disc, or back to the idle form.
// Nothing happens while there is no status-bar icon; shell failures are ignored.
void set_tray_listening(platform::AppHandle& app, bool listening);

// Shows the "indicator" window and makes it click-through, or hides it. Failures are ignored.
void set_indicator_visible(platform::AppHandle& app, bool visible);

// Paints the listening disc into a `width` x `height` RGBA picture: a filled red circle of radius
// 0.3 x the shorter side in the bottom-right corner, computed in single precision. Pixels whose
// bytes lie beyond `rgba` are skipped; nothing is painted on an empty picture.
void paint_listening_disc(uint32_t width, uint32_t height, std::vector<uint8_t>& rgba);

}  // namespace shell
