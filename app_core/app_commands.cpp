#include "app_core/app_commands.hpp"

#include <system_error>

#include "app_core/library.hpp"
#include "app_core/llm.hpp"
#include "app_core/models.hpp"
#include "app_core/session.hpp"
#include "app_core/settings.hpp"
#include "platform/autostart.hpp"
#include "platform/os_error.hpp"

namespace fs = std::filesystem;

namespace shell {

namespace {
constexpr std::string_view kMain = "main";
constexpr std::string_view kOverlay = "overlay";
}  // namespace

void show_main(platform::AppHandle& app) {
  if (!app.has_window(kMain)) return;
  (void)app.show_window(kMain);
  (void)app.focus_window(kMain);
}

Status set_overlay_visible(platform::AppHandle& app, bool visible) {
  if (!app.has_window(kOverlay)) return fail(std::string(kOverlayMissing));
  if (visible) {
    // A shown overlay always starts unpinned, whatever it was when it was hidden.
    (void)app.set_click_through(kOverlay, false);
    if (auto st = app.show_window(kOverlay); !st) return st;
    app.emit("overlay:pin", false);
  } else {
    if (auto st = app.hide_window(kOverlay); !st) return st;
  }
  app.emit("overlay:visible", visible);
  return {};
}

Status set_overlay_click_through(platform::AppHandle& app, bool enabled) {
  if (!app.has_window(kOverlay)) return fail(std::string(kOverlayMissing));
  if (auto st = app.set_click_through(kOverlay, enabled); !st) return st;
  app.emit("overlay:pin", enabled);
  return {};
}

Status restart_app(platform::AppHandle& app) { return app.restart(); }

Status delete_all_data(platform::AppHandle& app, AppState& state,
                       std::chrono::milliseconds llm_wait) {
  if (auto st = session::refuse_while_busy(state); !st) return st;

  // The database file is closed before it is removed; a later library command opens a new one.
  if (auto lib = app.try_state<library::Library>()) {
    std::lock_guard lk(lib->mu);
    lib->conn.reset();
  }

  if (auto dir = models::models_dir(app)) {
    std::error_code ec;
    if (fs::symlink_status(*dir, ec).type() != fs::file_type::not_found && !ec) {
      fs::remove_all(*dir, ec);
      if (ec) return fail(platform::os_error(ec));
    }
  }

  if (auto st = models::delete_ai_models(app, state, llm_wait); !st) return st;

  // From here on every removal is best effort: what cannot be removed is left behind silently.
  std::error_code ignored;
  if (auto dir = llm::llm_dir(app)) fs::remove_all(*dir, ignored);
  if (auto db = library::db_path(app)) {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db->string() + suffix, ignored);
  }
  if (auto file = settings::file(app)) {
    fs::remove(*file, ignored);
    (void)settings::forget_api_key(app);
  }

  std::lock_guard lk(state.current_settings_mu);
  state.current_settings = settings::Settings{};
  return {};
}

namespace {

dispatch::Reply set_overlay_visible_cmd(dispatch::Ctx& c) {
  auto visible = dispatch::args::boolean(c, "visible");
  if (!visible) return fail(visible.error());
  if (auto st = set_overlay_visible(c.app, *visible); !st) return fail(st.error());
  return ojson(nullptr);
}

dispatch::Reply set_overlay_click_through_cmd(dispatch::Ctx& c) {
  auto enabled = dispatch::args::boolean(c, "enabled");
  if (!enabled) return fail(enabled.error());
  if (auto st = set_overlay_click_through(c.app, *enabled); !st) return fail(st.error());
  return ojson(nullptr);
}

dispatch::Reply restart_app_cmd(dispatch::Ctx& c) {
  // On success the process is replaced before anything answers.
  if (auto st = restart_app(c.app); !st) return fail(st.error());
  return ojson(nullptr);
}

dispatch::Reply get_autostart_cmd(dispatch::Ctx&) {
  auto on = platform::autostart::is_enabled();
  return ojson(on && *on);
}

dispatch::Reply set_autostart_cmd(dispatch::Ctx& c) {
  auto enabled = dispatch::args::boolean(c, "enabled");
  if (!enabled) return fail(enabled.error());
  Status st = *enabled ? platform::autostart::enable() : platform::autostart::disable();
  if (!st) return fail(st.error());
  return ojson(nullptr);
}

dispatch::Reply delete_all_data_cmd(dispatch::Ctx& c) {
  if (auto st = delete_all_data(c.app, *c.app.try_state<AppState>()); !st) return fail(st.error());
  return ojson(nullptr);
}

const dispatch::Command kCommands[] = {
    {"set_overlay_visible", dispatch::Runs::Main, dispatch::Needs::Nothing,
     set_overlay_visible_cmd},
    {"set_overlay_click_through", dispatch::Runs::Main, dispatch::Needs::Nothing,
     set_overlay_click_through_cmd},
    {"restart_app", dispatch::Runs::Main, dispatch::Needs::Nothing, restart_app_cmd},
    {"get_autostart", dispatch::Runs::Main, dispatch::Needs::Nothing, get_autostart_cmd},
    {"set_autostart", dispatch::Runs::Main, dispatch::Needs::Nothing, set_autostart_cmd},
    {"delete_all_data", dispatch::Runs::Main, dispatch::Needs::State, delete_all_data_cmd},
};

}  // namespace

std::span<const dispatch::Command> commands() { return kCommands; }

}  // namespace shell
