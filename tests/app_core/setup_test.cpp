// The setup step on a recording shell: what it reads, starts and registers, and in which order.
// The speech worker and telemetry threads it starts are detached and use the application until
// the process ends, so every application here is made once and never destroyed.
#include "app_core/setup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include <fmt/format.h>

#include "app_core/app_state.hpp"
#include "app_core/audio.hpp"
#include "app_core/dispatch.hpp"
#include "app_core/library.hpp"
#include "platform/recording_app.hpp"
#include "telemetry/telemetry.hpp"
#include "tests/app_core/fake_audio_backend.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Notes, when the hot key is registered, how many sessions the library holds (none when the
// library has not been opened); keeps the handler of a lost hot key for the test to call, and
// refuses registrations with `refusal` while it is set.
class SetupApp : public platform::RecordingApp {
 public:
  using RecordingApp::RecordingApp;
  std::optional<int64_t> sessions_at_hotkey;
  HotkeyLostHandler lost;
  std::optional<std::string> refusal;

  void set_hotkey_lost_handler(HotkeyLostHandler handler) override { lost = std::move(handler); }

  Status register_hotkey(const platform::Accelerator& combo) override {
    if (auto lib = try_state<library::Library>()) {
      std::lock_guard lk(lib->mu);
      if (lib->conn) {
        auto st = lib->conn->prepare("SELECT count(*) FROM sessions");
        if (st && st->step().value_or(false)) {
          if (auto n = st->integer(0)) sessions_at_hotkey = *n;
        }
      }
    }
    auto st = RecordingApp::register_hotkey(combo);
    if (refusal) return fail(*refusal);
    return st;
  }
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A configuration folder with `settings` and a library holding one session created now and one
// created eight days ago.
fs::path prepare(const std::string& settings) {
  static testing_support::TempDir root;
  static int n = 0;
  fs::path dir = root / fmt::format("config-{}", ++n);
  testing_support::write_file(dir / "settings.json", settings);
  platform::RecordingApp seed(dir);
  seed.manage(std::make_shared<library::Library>());
  EXPECT_TRUE(library::library_start_session(seed, "listen", std::nullopt).has_value());
  EXPECT_TRUE(library::library_start_session(seed, "listen", std::nullopt).has_value());
  auto st = library::with_connection(seed, [](const library::sql::Db& db) {
    return db.exec_batch(fmt::format("UPDATE sessions SET created_at = {} WHERE id = 1;",
                                     library::now_ms() - 8LL * 86'400'000));
  });
  EXPECT_TRUE(st.has_value()) << st.error();
  return dir;
}

SetupApp& start(const fs::path& dir, const std::vector<std::string>& args) {
  // Telemetry may only ever talk to a port on this machine that nobody listens on.
  setenv("BROOKVALE_API_BASE", "http://127.0.0.1:1", 1);
  auto& app = *new SetupApp(dir);
  app.manage(std::make_shared<audio::BackendSlot>(
      audio::BackendSlot{std::make_shared<testing_support::FakeAudioBackend>()}));
  auto st = setup::run(app, args);
  EXPECT_TRUE(st.has_value()) << st.error();
  return app;
}

std::vector<std::string> shell_calls(SetupApp& app) {
  app.run_on_main([] {});
  return app.shell_calls();
}

TEST(Setup, RetentionRunsBeforeTheHotKeyAndAnalyticsOnRecordsAppOpen) {
  fs::path dir = prepare(R"({"autoDeleteDays": 7})");
  SetupApp& app = start(dir, {"murmurline"});
  EXPECT_EQ(app.sessions_at_hotkey, 1) << "the old session is gone before the hot key";
  EXPECT_TRUE(app.try_state<AppState>());
  EXPECT_TRUE(app.try_state<library::Library>()->conn.has_value());
  EXPECT_TRUE(telemetry::ENABLED.load()) << "analytics unset counts as on";
  EXPECT_EQ(shell_calls(app),
            (std::vector<std::string>{"hotkeys_cleared:", "hotkey:Ctrl+Shift+Space", "show:main",
                                      "focus:main", "status_icon:main"}));
  // Closing makes telemetry write what it could not send: "app_open" comes first.
  setup::on_exit(app);
  std::string queue = read_file(dir / "telemetry-queue.jsonl");
  EXPECT_TRUE(queue.starts_with("{\"e\":\"app_open\"}\n")) << queue;
}

TEST(Setup, HiddenWithSubtitlesAndAnalyticsOff) {
  fs::path dir = prepare(R"({"analytics": false, "subtitles": true, "autoDeleteDays": 0})");
  SetupApp& app = start(dir, {"murmurline", "--hidden"});
  EXPECT_FALSE(telemetry::ENABLED.load()) << "telemetry starts switched off";
  EXPECT_EQ(app.sessions_at_hotkey, std::nullopt);
  EXPECT_FALSE(app.try_state<library::Library>()->conn.has_value())
      << "no retention: the library stays closed";
  // Showing the overlay makes it take the pointer again first.
  EXPECT_EQ(shell_calls(app), (std::vector<std::string>{
                                  "hotkeys_cleared:", "hotkey:Ctrl+Shift+Space",
                                  "click_through:overlay:0", "show:overlay", "status_icon:main"}));
  setup::on_exit(app);
  EXPECT_FALSE(fs::exists(dir / "telemetry-queue.jsonl")) << "nothing is kept while off";
}

// A command through the application's table on the main thread, as the page sends it.
dispatch::Reply call(SetupApp& app, std::string_view name, json args = json::object()) {
  std::promise<dispatch::Reply> done;
  auto fut = done.get_future();
  app.run_on_main([&] {
    EXPECT_TRUE(dispatch::Dispatcher::instance().invoke(
        app, name, std::move(args), [&](dispatch::Reply r) { done.set_value(std::move(r)); }));
  });
  EXPECT_EQ(fut.wait_for(testing_support::kPatience), std::future_status::ready);
  return fut.get();
}

TEST(Setup, AStoredHotKeyThatCannotBeRegisteredReachesThePage) {
  fs::path dir = prepare(R"({"hotkey": "Space", "analytics": false})");
  ::testing::internal::CaptureStderr();
  SetupApp& app = start(dir, {"murmurline", "--hidden"});
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string refused =
      "invalid hotkey \"Space\": \"Space\" types a character: add Ctrl, Alt or Super to it";
  EXPECT_NE(err.find("[hotkey] " + refused), std::string::npos) << err;
  EXPECT_EQ(shell_calls(app), (std::vector<std::string>{"hotkeys_cleared:", "status_icon:main"}))
      << "no hot key is left registered";

  // The page asks once it runs; a save of the same settings is refused with the same reason.
  EXPECT_EQ(*call(app, "get_hotkey_error"), ojson(refused));
  auto again = call(app, "set_settings", json{{"settings", {{"hotkey", "Space"}}}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), refused);
  ASSERT_TRUE(call(app, "set_settings", json{{"settings", {{"hotkey", "Alt+D"}}}}));
  EXPECT_EQ(*call(app, "get_hotkey_error"), ojson(nullptr));
  EXPECT_EQ(app.shell_calls().back(), "hotkey:Alt+D");
  setup::on_exit(app);
}

// The service drops the key after a keyboard change: the state and the pages hear of it, and the
// next save of the same key registers it again instead of answering success without trying.
TEST(Setup, AHotKeyLostWhileRunningIsReportedAndTriedAgainAtTheNextSave) {
  fs::path dir = prepare(R"({"analytics": false})");
  SetupApp& app = start(dir, {"murmurline", "--hidden"});
  ASSERT_TRUE(app.lost) << "the setup step listens for the loss of the key";
  const std::string lost =
      "\"Ctrl+Shift+Space\" is no longer registered after a keyboard change: no key of this "
      "keyboard produces it";
  app.clear();
  app.run_on_main([&] { app.lost(lost); });
  const auto events = app.events_named("hotkey:error");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, (ojson{{"message", lost}}));
  EXPECT_EQ(*call(app, "get_hotkey_error"), ojson(lost));

  // Still gone from the keyboard: the save is refused with the registration's reason.
  const json same{{"settings", {{"analytics", false}}}};
  app.refusal = "no key of this keyboard produces it";
  auto again = call(app, "set_settings", same);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            "could not register \"Ctrl+Shift+Space\": no key of this keyboard produces it");
  // Back on the keyboard: the same save registers it and clears the reason.
  app.refusal.reset();
  app.clear();
  ASSERT_TRUE(call(app, "set_settings", same));
  EXPECT_EQ(app.shell_calls(),
            (std::vector<std::string>{"hotkeys_cleared:", "hotkey:Ctrl+Shift+Space"}));
  EXPECT_EQ(*call(app, "get_hotkey_error"), ojson(nullptr));
  setup::on_exit(app);
}

}  // namespace
