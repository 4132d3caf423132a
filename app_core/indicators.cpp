#include "app_core/indicators.hpp"

namespace shell {

namespace {
constexpr std::string_view kIndicator = "indicator";
}

void set_tray_listening(platform::AppHandle& app, bool listening) {
  app.post_main([&app, listening] { app.set_tray_listening(listening); });
}

void set_indicator_visible(platform::AppHandle& app, bool visible) {
  app.post_main([&app, visible] {
    if (visible) {
      app.show_window(kIndicator);
      app.set_click_through(kIndicator, true);
    } else {
      app.hide_window(kIndicator);
    }
  });
}

}  // namespace shell
