// The application's windows and the security policy of their pages: fixed data compiled in,
// read by the desktop shell when it creates the windows (all hidden, in table order) and when it
// serves an HTML page. Constants only; every thread may read them.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace config {

struct WindowConfig {
  std::string_view label;
  std::string_view url;  // page path in the embedded assets
  std::string_view title;
  int width, height;  // logical pixels
  std::optional<std::array<int, 2>> min_size;
  bool resizable;
  bool maximizable;
  bool minimizable;
  bool decorations;
  bool transparent;
  bool always_on_top;
  bool skip_taskbar;
  bool focusable;
  bool shadow;
  bool visible;
};

inline constexpr WindowConfig kWindows[] = {
    {"main", "index.html", "Murmurline", 1100, 720, std::array{840, 560}, true, true, true, true,
     false, false, false, true, true, false},
    {"overlay", "overlay.html", "Murmurline Subtitles", 780, 170, std::array{320, 100}, true, false,
     false, false, true, true, true, false, false, false},
    {"indicator", "indicator.html", "Murmurline Listening", 250, 66, std::nullopt, false, false,
     false, false, true, true, true, false, false, false},
};

// Sent as the Content-Security-Policy header of every HTML page. The shell injects no script of
// its own into the pages, so no script hashes are added to it.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'";

}  // namespace config
