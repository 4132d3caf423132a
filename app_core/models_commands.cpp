// The settings and model commands: their table rows, the settings command, the active model
// and the catalogs.
#include <sys/stat.h>

#include <fmt/format.h>

#include "app_core/hotkey.hpp"
#include "app_core/llm.hpp"
#include "app_core/models.hpp"
#include "app_core/models_download.hpp"
#include "app_core/models_update.hpp"

namespace fs = std::filesystem;

namespace models {

namespace {

bool has_metadata(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

ojson entry(std::string_view id, uint64_t size_mb, bool installed, const fs::path& path,
            bool active) {
  return ojson{{"quant", id},
               {"sizeMb", size_mb},
               {"installed", installed},
               {"path", installed ? ojson(display(path)) : ojson(nullptr)},
               {"active", active}};
}

}  // namespace

Status set_settings(platform::AppHandle& app, AppState& state, const settings::Settings& next) {
  state.telemetry_handle.set_analytics(next.analytics.value_or(true));
  if (auto st = settings::save(app, next); !st) return st;

  bool translation_on, diarization_on, gpu_changed;
  {
    std::lock_guard lk(state.current_settings_mu);
    const settings::Settings& old = state.current_settings;
    translation_on = !old.translateLang && next.translateLang;
    diarization_on = old.speakerLabels != true && next.speakerLabels == true;
    gpu_changed = old.gpu.value_or(true) != next.gpu.value_or(true);
    state.current_settings = next;
  }
  if (translation_on) state.telemetry_handle.track("translation_on");
  if (diarization_on) state.telemetry_handle.track("diarization_on");
  // Compared with what the service holds, not with the record just replaced: that record may
  // hold a key that was refused, and its next save must be refused again, not answer success.
  // The refusal is the save's answer, but only after the steps below: the record already holds
  // the new choices, so a step skipped now would never be taken by a later save.
  Status hotkey = shell::apply_hotkey(app, state, settings::effective_hotkey(next));
  if (gpu_changed) {
    EnginePaths paths = engine_paths(app, next);
    {
      std::lock_guard lk(state.current_engine_mu);
      state.current_engine = to_engine_info(paths);
    }
    (void)state.speech_worker.tx.send(stt::cmd::Reload{paths.dll, paths.model});
    state.llm_handle.unload(app);
  }
  return hotkey;
}

Status set_active_model(platform::AppHandle& app, AppState& state, std::string_view id) {
  if (state.capturing()) return fail("stop listening before switching models");
  auto file = model_file(app, id);
  if (!file) return fail(file.error());
  if (!has_metadata(*file)) return fail("that model is not downloaded yet");
  std::string text = display(*file);

  settings::Settings on_disk = settings::load(app);
  on_disk.modelPath = text;
  if (auto st = settings::save(app, on_disk); !st) return st;

  EnginePaths paths;
  {
    std::lock_guard lk(state.current_settings_mu);
    state.current_settings.modelPath = text;
    paths = engine_paths(app, state.current_settings);
  }
  {
    std::lock_guard lk(state.current_engine_mu);
    state.current_engine = to_engine_info(paths);
  }
  if (!state.speech_worker.tx.send(stt::cmd::Reload{paths.dll, paths.model}))
    return fail("inference worker is not running");
  return {};
}

Result<ojson> list_models(const platform::AppHandle& app, AppState& state) {
  std::string active_model;
  {
    std::lock_guard lk(state.current_engine_mu);
    active_model = state.current_engine.model;
  }
  ojson rows = ojson::array();
  for (const CatalogRow& row : SPEECH_CATALOG) {
    auto file = model_file(app, row.id);
    if (!file) return fail(file.error());
    bool installed = has_metadata(*file);
    rows.push_back(
        entry(row.id, row.size_mb, installed, *file, installed && display(*file) == active_model));
  }
  return rows;
}

Result<ojson> ai_models(const platform::AppHandle& app) {
  ojson rows = ojson::array();
  for (const CatalogRow& row : AI_CATALOG) {
    auto file = model_file(app, row.id);
    if (!file) return fail(file.error());
    bool installed = row.id == "aiengine" ? llm::engine_dir(app).has_value() : has_metadata(*file);
    rows.push_back(entry(row.id, row.size_mb, installed, *file, false));
  }
  return rows;
}

namespace {

using dispatch::Ctx;
using dispatch::Needs;
using dispatch::Reply;
using dispatch::Runs;

std::shared_ptr<AppState> state_of(Ctx& c) { return c.app.try_state<AppState>(); }

Reply done(const Status& st) {
  if (!st) return fail(st.error());
  return ojson(nullptr);
}

Reply cmd_get_settings(Ctx& c) { return settings::to_json(settings::load(c.app)); }

Reply cmd_set_settings(Ctx& c) {
  auto state = state_of(c);
  auto obj = dispatch::args::object(c, "settings", "struct Settings");
  if (!obj) return fail(obj.error());
  auto next = settings::from_json(**obj);
  if (!next) return fail(dispatch::args::invalid(c, "settings", next.error()));
  return done(set_settings(c.app, *state, *next));
}

Reply cmd_get_hotkey_error(Ctx& c) {
  auto error = shell::hotkey_error(*state_of(c));
  return error ? ojson(*error) : ojson(nullptr);
}

Reply cmd_list_models(Ctx& c) { return list_models(c.app, *state_of(c)); }

Reply cmd_download_model(Ctx& c) {
  auto state = state_of(c);
  auto id = dispatch::args::text(c, "quant");
  if (!id) return fail(id.error());
  return done(download_model(c.app, state, *id));
}

Reply cmd_cancel_download(Ctx& c) {
  cancel_download(*state_of(c));
  return ojson(nullptr);
}

Reply cmd_set_active_model(Ctx& c) {
  auto state = state_of(c);
  auto id = dispatch::args::text(c, "quant");
  if (!id) return fail(id.error());
  return done(set_active_model(c.app, *state, *id));
}

Reply cmd_delete_models(Ctx& c) { return done(delete_models(c.app, *state_of(c))); }

Reply cmd_engine_info(Ctx& c) {
  auto state = state_of(c);
  EngineInfo info;
  {
    std::lock_guard lk(state->current_engine_mu);
    info = state->current_engine;
  }
  return to_json(info);
}

Reply cmd_storage_info(Ctx& c) { return storage_info(c.app); }

Reply cmd_check_updates(Ctx&) { return check_updates(); }

Reply cmd_open_update_url(Ctx& c) {
  auto url = dispatch::args::text(c, "url");
  if (!url) return fail(url.error());
  return done(open_update_url(c.app, *url));
}

Reply cmd_ai_models(Ctx& c) { return ai_models(c.app); }

constexpr dispatch::Command kCommands[] = {
    {"get_settings", Runs::Main, Needs::Nothing, &cmd_get_settings},
    {"set_settings", Runs::Main, Needs::State, &cmd_set_settings},
    {"get_hotkey_error", Runs::Main, Needs::State, &cmd_get_hotkey_error},
    {"list_models", Runs::Main, Needs::State, &cmd_list_models},
    {"download_model", Runs::Main, Needs::State, &cmd_download_model},
    {"cancel_download", Runs::Main, Needs::State, &cmd_cancel_download},
    {"set_active_model", Runs::Main, Needs::State, &cmd_set_active_model},
    {"delete_models", Runs::Main, Needs::State, &cmd_delete_models},
    {"engine_info", Runs::Main, Needs::State, &cmd_engine_info},
    {"storage_info", Runs::Main, Needs::Nothing, &cmd_storage_info},
    {"check_updates", Runs::Async, Needs::Nothing, &cmd_check_updates},
    {"open_update_url", Runs::Main, Needs::Nothing, &cmd_open_update_url},
    {"ai_models", Runs::Main, Needs::Nothing, &cmd_ai_models},
};

}  // namespace

std::span<const dispatch::Command> commands() { return kCommands; }

}  // namespace models
