#include "app_core/indicators.hpp"

#include <algorithm>

namespace shell {

namespace {
constexpr std::string_view kIndicator = "indicator";
}

void paint_listening_disc(uint32_t width, uint32_t height, std::vector<uint8_t>& rgba) {
  if (width == 0 || height == 0) return;
  const float r = static_cast<float>(std::min(width, height)) * 0.3f;
  const float cx = (static_cast<float>(width) - r) - 1.0f;
  const float cy = (static_cast<float>(height) - r) - 1.0f;
  const float r2 = r * r;
  for (uint32_t y = 0; y < height; ++y) {
    const float dy = static_cast<float>(y) - cy;
    const float dy2 = dy * dy;
    for (uint32_t x = 0; x < width; ++x) {
      const float dx = static_cast<float>(x) - cx;
      if (dy2 + dx * dx > r2) continue;
      const uint64_t at = 4 * (static_cast<uint64_t>(width) * y + x);
      if (at + 4 > rgba.size()) continue;
      rgba[at] = 224;
      rgba[at + 1] = 69;
      rgba[at + 2] = 69;
      rgba[at + 3] = 255;
    }
  }
}

std::optional<platform::RgbaImage> tray_base_image(const platform::AppHandle& app) {
  const config::Icon* icon = app.default_icon();
  if (!icon || icon->width <= 0 || icon->height <= 0) return std::nullopt;
  platform::RgbaImage image{static_cast<uint32_t>(icon->width),
                            static_cast<uint32_t>(icon->height),
                            {icon->rgba.begin(), icon->rgba.end()}};
  return image;
}

void set_tray_listening(platform::AppHandle& app, bool listening) {
  app.post_main([&app, listening] {
    if (!app.has_status_icon(kTrayId)) return;
    (void)app.set_status_icon_tooltip(kTrayId, listening ? kTrayListening : kTrayIdle);
    std::optional<platform::RgbaImage> icon = tray_base_image(app);
    if (!icon) return;
    if (listening) paint_listening_disc(icon->width, icon->height, icon->rgba);
    (void)app.set_status_icon_image(kTrayId, *icon);
  });
}

void set_indicator_visible(platform::AppHandle& app, bool visible) {
  app.post_main([&app, visible] {
    if (!app.has_window(kIndicator)) return;
    if (visible) {
      (void)app.show_window(kIndicator);
      (void)app.set_click_through(kIndicator, true);
    } else {
      (void)app.hide_window(kIndicator);
    }
  });
}

}  // namespace shell
