#include "app_core/tray.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "app_core/app_commands.hpp"
#include "app_core/session.hpp"

namespace shell {

std::vector<platform::AppHandle::MenuItem> tray_menu() {
  return {{"show", "Show Window"}, {"dictate", "Start/Stop Dictation"}, {"quit", "Quit"}};
}

void on_tray_menu(platform::AppHandle& app, std::string_view item_id) {
  if (item_id == "dictate") {
    if (session::stop_session(app)) return;
    auto st = app.try_state<AppState>();
    if (!st) return;
    const settings::Settings s = st->settings_copy();
    const stt::Mode mode = s.injection == "paste" ? stt::Mode::Pasted : stt::Mode::Typed;
    if (auto r = session::start_session(app, std::nullopt, std::nullopt, mode); !r)
      fmt::print(stderr, "[tray] failed to start dictation: {}\n", r.error());
  } else if (item_id == "show") {
    show_main(app);
  } else if (item_id == "quit") {
    app.request_exit(0);
  }
}

void on_tray_icon(platform::AppHandle& app, platform::AppHandle::IconEvent event) {
  using E = platform::AppHandle::IconEvent;
  if (event == E::double_click || event == E::middle_click) show_main(app);
}

}  // namespace shell
