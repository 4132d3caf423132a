#include "app_core/setup.hpp"

#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "app_core/app_state.hpp"
#include "app_core/audio.hpp"
#include "app_core/library.hpp"
#include "app_core/models.hpp"
#include "app_core/session.hpp"
#include "app_core/settings.hpp"
#include "app_core/stt.hpp"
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
  app.manage(std::move(state));
  app.manage(std::make_shared<library::Library>());

  library::apply_retention(app, s.autoDeleteDays);

  if (auto hk = app.register_hotkey(settings::effective_hotkey(s)); !hk)
    fmt::print(stderr, "[hotkey] {}\n", hk.error());

  bool hidden = false;
  for (auto& a : args) hidden = hidden || a == "--hidden";
  if (!hidden) app.show_window("main");

  // TODO(windows): `set_overlay_visible` (overlay events and click-through) comes with the
  // windows; until then the overlay is only shown.
  if (s.subtitles.value_or(false)) app.show_window("overlay");

  const std::vector<platform::AppHandle::MenuItem> menu = {
      {"show", "Show Window"}, {"dictate", "Start/Stop Dictation"}, {"quit", "Quit"}};
  if (auto icon = app.create_status_icon("main", config::kProductName, menu); !icon)
    return fail(icon.error());
  return {};
}

void on_exit(platform::AppHandle& app) {
  if (auto st = app.try_state<AppState>()) st->telemetry_handle.close();
}

}  // namespace setup
