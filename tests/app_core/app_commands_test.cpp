// The application shell's commands on a recording handle: the overlay's event order and failure
// rules, restart's answer, launch at login through the command table, and what "delete_all_data"
// removes, keeps, and where it stops.
#include "app_core/app_commands.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app_core/library.hpp"
#include "tests/app_core/models_fixture.hpp"

namespace {

using models_test::Env;
using testing_support::write_file;
namespace fs = std::filesystem;

// "name=payload" of every overlay event, in order.
std::vector<std::string> overlay_events(const platform::RecordingApp& app) {
  std::vector<std::string> out;
  for (auto& e : app.events())
    if (e.name.starts_with("overlay:")) out.push_back(e.name + "=" + dump_compact(e.payload));
  return out;
}

TEST(OverlayCommands, EventOrderOfPinHideShowAndRepeatedShow) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, json>> calls;
    std::vector<std::string> events;
    std::vector<std::string> shell_calls;
  };
  const Case cases[] = {
      {"pinned, hidden, shown again: it comes back unpinned",
       {{"set_overlay_click_through", {{"enabled", true}}},
        {"set_overlay_visible", {{"visible", false}}},
        {"set_overlay_visible", {{"visible", true}}}},
       {"overlay:pin=true", "overlay:visible=false", "overlay:pin=false", "overlay:visible=true"},
       {"click_through:overlay:1", "hide:overlay", "click_through:overlay:0", "show:overlay"}},
      {"shown twice: both events again",
       {{"set_overlay_visible", {{"visible", true}}}, {"set_overlay_visible", {{"visible", true}}}},
       {"overlay:pin=false", "overlay:visible=true", "overlay:pin=false", "overlay:visible=true"},
       {"click_through:overlay:0", "show:overlay", "click_through:overlay:0", "show:overlay"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    for (auto& [cmd, args] : c.calls) {
      auto r = env.call(cmd, args);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, ojson(nullptr));
    }
    EXPECT_EQ(overlay_events(env.app), c.events);
    EXPECT_EQ(env.app.shell_calls(), c.shell_calls);
  }
}

TEST(OverlayCommands, FailuresRejectWithTheShellsTextAndBroadcastNothing) {
  struct Case {
    const char* name;
    const char* missing;
    const char* failing;
    const char* cmd;
    json args;
    std::string error;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"no overlay, show",
       "overlay",
       nullptr,
       "set_overlay_visible",
       {{"visible", true}},
       "overlay window missing",
       {}},
      {"no overlay, pin",
       "overlay",
       nullptr,
       "set_overlay_click_through",
       {{"enabled", true}},
       "overlay window missing",
       {}},
      {"show fails",
       nullptr,
       "show:overlay",
       "set_overlay_visible",
       {{"visible", true}},
       "boom",
       {}},
      {"hide fails",
       nullptr,
       "hide:overlay",
       "set_overlay_visible",
       {{"visible", false}},
       "boom",
       {}},
      {"pin fails",
       nullptr,
       "click_through:overlay",
       "set_overlay_click_through",
       {{"enabled", true}},
       "boom",
       {}},
      // Unpinning before a show is best effort: the show goes on.
      {"unpin before show fails",
       nullptr,
       "click_through:overlay",
       "set_overlay_visible",
       {{"visible", true}},
       "",
       {"overlay:pin=false", "overlay:visible=true"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    if (c.missing) env.app.set_window_missing(c.missing);
    if (c.failing) env.app.fail_window_call(c.failing, "boom");
    auto r = env.call(c.cmd, c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(overlay_events(env.app), c.events);
  }
}

TEST(ShowMain, ShowsAndFocusesIgnoringFailuresAndDoesNothingWithoutTheWindow) {
  Env env;
  env.app.fail_window_call("show:main", "boom");
  env.app.run_on_main([&] { shell::show_main(env.app); });
  EXPECT_EQ(env.app.shell_calls(), (std::vector<std::string>{"show:main", "focus:main"}));

  Env none;
  none.app.set_window_missing("main");
  none.app.run_on_main([&] { shell::show_main(none.app); });
  EXPECT_TRUE(none.app.shell_calls().empty());
}

TEST(RestartApp, AFailedRestartRejectsWithItsReason) {
  Env env;
  env.app.fail_window_call("restart:", "could not start the new process: No such file");
  auto r = env.call("restart_app");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "could not start the new process: No such file");
}

TEST(Autostart, SetThenGetThroughTheCommandTable) {
  Env env;
  const char* old = std::getenv("XDG_CONFIG_HOME");
  std::string saved = old ? old : "";
  setenv("XDG_CONFIG_HOME", (env.tmp / "xdg").c_str(), 1);
  const fs::path entry = env.tmp / "xdg/autostart/com.brookvale.stt.desktop";

  EXPECT_EQ(*env.call("get_autostart"), ojson(false));
  ASSERT_TRUE(env.call("set_autostart", {{"enabled", true}}));
  EXPECT_EQ(*env.call("get_autostart"), ojson(true));
  EXPECT_NE(testing_support::read_file(entry).find(" --hidden\n"), std::string::npos);
  ASSERT_TRUE(env.call("set_autostart", {{"enabled", false}}));
  EXPECT_EQ(*env.call("get_autostart"), ojson(false));
  EXPECT_FALSE(fs::exists(entry));
  // Removing what is not there is no error.
  EXPECT_TRUE(env.call("set_autostart", {{"enabled", false}}));

  if (old)
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
}

// The files a user has, and which of them "delete_all_data" leaves.
struct Files {
  fs::path cfg;
  void make() {
    for (const char* f :
         {"models/ggml-tiny.bin", "llm/translategemma-4b-it-Q4_K_M.gguf", "llm/bin/libllama.so",
          "library.db", "library.db-wal", "library.db-shm", "settings.json", "telemetry-id",
          "telemetry-queue.jsonl", "crash-pending.json", "engine/libwhisper.so"})
      write_file(cfg / f, "x");
  }
  bool has(const char* f) const { return fs::exists(cfg / f); }
};

TEST(DeleteAllData, RemovesWhatTheUserStoredAndKeepsTelemetryAndEngines) {
  Env env;
  env.state->llm_handle.tx.reset();
  Files files{env.cfg};
  files.make();
  ASSERT_TRUE(env.secrets->store(settings::kApiKeyAccount, "sk-1"));
  {
    std::lock_guard lk(env.state->current_settings_mu);
    env.state->current_settings.subtitles = true;
  }
  auto lib = std::make_shared<library::Library>();
  env.app.manage(lib);
  {
    auto db = library::open(env.app);
    ASSERT_TRUE(db) << db.error();
    std::lock_guard lk(lib->mu);
    lib->conn = std::move(*db);
  }

  auto r = env.call("delete_all_data");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, ojson(nullptr));
  for (const char* gone :
       {"models", "llm", "library.db", "library.db-wal", "library.db-shm", "settings.json"})
    EXPECT_FALSE(files.has(gone)) << gone;
  for (const char* kept :
       {"telemetry-id", "telemetry-queue.jsonl", "crash-pending.json", "engine/libwhisper.so"})
    EXPECT_TRUE(files.has(kept)) << kept;
  EXPECT_TRUE(env.secrets->items().empty());
  {
    std::lock_guard lk(lib->mu);
    EXPECT_FALSE(lib->conn.has_value());
  }
  EXPECT_FALSE(env.state->settings_copy().subtitles.has_value());

  // Nothing left to delete is no error either.
  EXPECT_TRUE(env.call("delete_all_data"));
}

TEST(DeleteAllData, BusyRefusalsKeepEveryFile) {
  Env env;
  Files files{env.cfg};
  files.make();
  {
    std::lock_guard lk(env.state->active_capture_mu);
    env.state->active_capture.emplace();
  }
  EXPECT_EQ(env.call("delete_all_data").error(), "stop listening first");
  {
    std::lock_guard lk(env.state->active_capture_mu);
    env.state->active_capture.reset();
  }
  {
    std::lock_guard lk(env.state->download_cancel_mu);
    env.state->download_cancel = std::make_shared<std::atomic<bool>>(false);
  }
  EXPECT_EQ(env.call("delete_all_data").error(),
            "wait for the running download to finish (or cancel it) first");
  for (const char* f : {"models/ggml-tiny.bin", "llm/translategemma-4b-it-Q4_K_M.gguf",
                        "library.db", "settings.json"})
    EXPECT_TRUE(files.has(f)) << f;
}

TEST(DeleteAllData, ABusyLanguageModelStopsItBeforeTheLibraryAndSettings) {
  Env env;
  env.state->llm_handle.tx.reset();
  Files files{env.cfg};
  files.make();
  env.state->llm_handle.running->store(true);
  Status st;
  env.app.run_on_main(
      [&] { st = shell::delete_all_data(env.app, *env.state, std::chrono::milliseconds(100)); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "the AI model is still busy; try again in a moment");
  // The models folder went before the language-model step; nothing after it was touched.
  EXPECT_FALSE(files.has("models"));
  for (const char* f : {"llm/translategemma-4b-it-Q4_K_M.gguf", "library.db", "settings.json"})
    EXPECT_TRUE(files.has(f)) << f;
}

}  // namespace
