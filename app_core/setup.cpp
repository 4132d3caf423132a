#include "app_core/setup.hpp"

#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "app_core/app_commands.hpp"
#include "app_core/app_state.hpp"
#include "app_core/audio.hpp"
#include "app_core/hotkey.hpp"
#include "app_core/indicators.hpp"
#include "app_core/library.hpp"
#include "app_core/models.hpp"
#include "app_core/session.hpp"
#include "app_core/settings.hpp"
#include "app_core/stt.hpp"
#include "app_core/tray.hpp"
#include "config/app_config.hpp"
#include "telemetry/telemetry.hpp"

namespace setup {

Status run(platform::AppHandle& app, const std::vector<std::string>& args) {
  settings::Settings s = settings::load(app);

  const models::EnginePaths paths = models::engine_paths(app, s);
  const EngineInfo engine = models::to_engine_info(paths);
  const auto fallback = models::bundled_dll(app);

  stt::Worker worker;
  try {
    worker = stt::spawn(app, paths.dll, paths.model, fallback);
  } catch (const std::system_error&) {
    return fail("failed to spawn thread");
  }

  // The device list is followed from now on, so the pages' first "list_devices" has it.
  audio::watch_devices(app);

  // Runs on the speech worker's thread, inside the emission of the event.
  app.listen("stt:session-crashed", [&app](const ojson&) { (void)session::stop_session(app); });

  auto dir = app.config_dir();
  telemetry::Telemetry telemetry = telemetry::Telemetry::start(
      dir ? *dir : std::filesystem::path(), std::string(config::kProductId),
      std::string(config::kVersion), s.analytics.value_or(true));
  telemetry.track("app_open");

  auto state = std::make_shared<AppState>();
  state->speech_worker = std::move(worker);
  state->current_engine = engine;
  state->current_settings = s;
  state->last_hotkey = AppState::Clock::now() - std::chrono::seconds(60);
  state->telemetry_handle = telemetry;
  app.manage(state);
  app.manage(std::make_shared<library::Library>());

  library::apply_retention(app, s.autoDeleteDays);

  app.set_hotkey_handler(
      [&app](platform::AppHandle::HotkeyState st) { shell::handle_hotkey(app, st); });
  app.set_hotkey_lost_handler(
      [&app](std::string reason) { shell::hotkey_lost(app, std::move(reason)); });
  // A refusal stays in the state for the main page, which marks the hot-key field with it.
  if (auto hk = shell::apply_hotkey(app, *state, settings::effective_hotkey(s)); !hk)
    fmt::print(stderr, "[hotkey] {}\n", hk.error());

  bool hidden = false;
  for (auto& a : args) hidden = hidden || a == "--hidden";
  if (!hidden) shell::show_main(app);

  if (s.subtitles.value_or(false)) {
    if (auto st = shell::set_overlay_visible(app, true); !st)
      fmt::print(stderr, "[overlay] {}\n", st.error());
  }

  // A shell without a window icon (the headless one) gets an empty picture.
  platform::RgbaImage image = shell::tray_base_image(app).value_or(platform::RgbaImage{});
  if (auto icon = app.create_status_icon(
          shell::kTrayId, image, shell::kTrayIdle, shell::tray_menu(),
          [&app](std::string_view id) { shell::on_tray_menu(app, id); },
          [&app](platform::AppHandle::IconEvent e) { shell::on_tray_icon(app, e); });
      !icon)
    return fail(icon.error());
  return {};
}

void on_exit(platform::AppHandle& app) {
  if (auto st = app.try_state<AppState>()) st->telemetry_handle.close();
}

}  // namespace setup
