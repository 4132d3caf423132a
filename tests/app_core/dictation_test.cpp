// Dictation from the desktop, without one: the hot key's presses and releases, the status-bar
// menu and icon handlers, hot-key registration texts, the listening form of the status-bar icon
// and its disc, on a recording application handle with a test clock.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "app_core/audio.hpp"
#include "app_core/hotkey.hpp"
#include "app_core/indicators.hpp"
#include "app_core/session.hpp"
#include "app_core/tray.hpp"
#include "platform/recording_app.hpp"
#include "tests/app_core/fake_audio_backend.hpp"
#include "tests/app_core/fake_worker.hpp"
#include "tests/support/temp_dir.hpp"

using namespace std::chrono_literals;
using platform::AppHandle;
using platform::SampleFormat;
using testing_support::FakeAudioBackend;
using testing_support::FakeWorker;
using HotkeyState = AppHandle::HotkeyState;

namespace {

// A recording handle whose hot-key primitives can fail.
class App : public platform::RecordingApp {
 public:
  using RecordingApp::RecordingApp;
  // Tasks still queued for the main thread call this object's overrides: they finish first.
  ~App() override {
    run_on_main([] {});
  }
  std::optional<std::string> unregister_error, register_error;
  Status unregister_all_hotkeys() override {
    RecordingApp::unregister_all_hotkeys();
    if (unregister_error) return fail(*unregister_error);
    return {};
  }
  Status register_hotkey(const platform::Accelerator& combo) override {
    RecordingApp::register_hotkey(combo);
    if (register_error) return fail(*register_error);
    return {};
  }
};

// A recording handle with an input device, a speech worker that drains sessions, the shared
// state and the test clock of the hot key's debounce.
struct Env {
  testing_support::TempDir dir;
  App app{dir.path()};
  std::shared_ptr<FakeAudioBackend> fake = std::make_shared<FakeAudioBackend>();
  std::shared_ptr<FakeWorker> worker = std::make_shared<FakeWorker>();
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  AppState::Clock::time_point t0 = AppState::Clock::now();
  std::atomic<int64_t> now_ms{0};

  Env() {
    fake->add_device("mic", {16000, 1, SampleFormat::F32});
    fake->set_default("mic");
    app.manage(std::make_shared<audio::BackendSlot>(audio::BackendSlot{fake}));
    state->speech_worker = FakeWorker::spawn(worker);
    state->last_hotkey = t0 - 60s;
    app.manage(state);
    shell::testing::set_hotkey_clock([this] { return t0 + std::chrono::milliseconds(now_ms); });
  }
  ~Env() {
    session::stop_session(app);
    shell::testing::set_hotkey_clock(nullptr);
  }
  void settings(std::optional<std::string> mode, std::optional<std::string> injection,
                std::optional<std::string> device = std::nullopt) {
    std::lock_guard lk(state->current_settings_mu);
    state->current_settings.hotkeyMode = std::move(mode);
    state->current_settings.injection = std::move(injection);
    state->current_settings.device = std::move(device);
  }
  // "start:<kind>" and "stop" in the order the session events went out.
  std::vector<std::string> sessions() {
    std::vector<std::string> out;
    for (auto& e : app.events()) {
      if (e.name == "session:start") out.push_back("start:" + e.payload["kind"].get<std::string>());
      if (e.name == "session:stop") out.push_back("stop");
    }
    return out;
  }
  // The modes of the sessions the speech worker was asked to run ("listen", "typed", "pasted").
  std::vector<std::string> modes() {
    std::vector<std::string> out;
    for (auto& c : worker->commands())
      out.push_back(!c.mode ? "listen" : *c.mode == stt::Mode::Pasted ? "pasted" : "typed");
    return out;
  }
};

struct HotkeyStep {
  int64_t at_ms;
  HotkeyState state;
  bool running_after;
};
struct HotkeyCase {
  std::string name;
  std::optional<std::string> mode, injection;
  bool listening_first;  // a listening session started from the page runs before the first step
  std::vector<HotkeyStep> steps;
  std::vector<std::string> modes;
};

TEST(Dictation, HotKeyPressesAndReleases) {
  constexpr auto P = HotkeyState::pressed;
  constexpr auto R = HotkeyState::released;
  const HotkeyCase cases[] = {
      {"toggle: the window restarts at every press",
       std::nullopt,
       std::nullopt,
       false,
       {{0, P, true}, {200, P, true}, {500, P, true}, {900, P, false}},
       {"typed"}},
      {"toggle: releases do nothing",
       "toggle",
       "type",
       false,
       {{0, P, true}, {100, R, true}, {1000, R, true}, {2000, P, false}},
       {"typed"}},
      {"toggle: a press stops a listening session",
       std::nullopt,
       std::nullopt,
       true,
       {{0, P, false}},
       {"listen"}},
      {"toggle: paste mode", std::nullopt, "paste", false, {{0, P, true}}, {"pasted"}},
      {"toggle: a clock that went back is too soon",
       std::nullopt,
       std::nullopt,
       false,
       {{1000, P, true}, {500, P, true}, {800, P, true}, {1200, P, false}},
       {"typed"}},
      {"ptt: press starts, another press does nothing, release stops",
       "ptt",
       "paste",
       false,
       {{0, P, true}, {1000, P, true}, {1500, R, false}, {1600, R, false}},
       {"pasted"}},
      {"ptt: a release stops a listening session",
       "ptt",
       std::nullopt,
       true,
       {{0, R, false}},
       {"listen"}},
      {"ptt: a press 300 ms after the last one starts nothing",
       "ptt",
       std::nullopt,
       false,
       {{0, P, true}, {100, R, false}, {300, P, false}, {300, R, false}, {700, P, true}},
       {"typed", "typed"}},
      {"ptt is exact: \"PTT\" toggles",
       "PTT",
       std::nullopt,
       false,
       {{0, P, true}, {100, R, true}},
       {"typed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    env.settings(c.mode, c.injection);
    if (c.listening_first) {
      ASSERT_TRUE(session::start_session(env.app, {}, {}, std::nullopt));
    }
    for (const auto& s : c.steps) {
      env.now_ms = s.at_ms;
      shell::handle_hotkey(env.app, s.state);
      EXPECT_EQ(env.state->capturing(), s.running_after) << "after the step at " << s.at_ms;
    }
    session::stop_session(env.app);
    ASSERT_TRUE(env.worker->wait_ended(static_cast<int>(c.modes.size())));
    EXPECT_EQ(env.modes(), c.modes);
  }
}

TEST(Dictation, FailedStartsAreOneLineOnStandardError) {
  Env env;
  auto& app = env.app;
  env.settings(std::nullopt, std::nullopt, "gone");
  ::testing::internal::CaptureStderr();
  shell::handle_hotkey(app, HotkeyState::pressed);
  env.now_ms = 1000;
  shell::on_tray_menu(app, "dictate");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(env.state->capturing());
  EXPECT_NE(err.find("[hotkey] failed to start dictation: "), std::string::npos) << err;
  EXPECT_NE(err.find("[tray] failed to start dictation: "), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
}

TEST(Dictation, MenuItems) {
  Env env;
  auto& app = env.app;
  struct Case {
    std::string name;
    std::optional<std::string> injection;
    bool listening_first;
    std::vector<std::string> items;
    std::vector<std::string> sessions;  // session events after the listening session's start
    std::vector<std::string> shell;     // window and exit calls
    bool running_after;
  } cases[] = {
      {"dictate while idle: a stop, then dictation",
       std::nullopt,
       false,
       {"dictate"},
       {"stop", "start:dictation"},
       {"hide:indicator", "show:indicator", "click_through:indicator:1"},
       true},
      {"dictate twice: started, then stopped",
       "paste",
       false,
       {"dictate", "dictate"},
       {"stop", "start:dictation", "stop"},
       {"hide:indicator", "show:indicator", "click_through:indicator:1", "hide:indicator"},
       false},
      {"dictate while listening: stops only",
       std::nullopt,
       true,
       {"dictate"},
       {"stop"},
       {"hide:indicator"},
       false},
      {"show", std::nullopt, false, {"show"}, {}, {"show:main", "focus:main"}, false},
      {"quit", std::nullopt, false, {"quit"}, {}, {"exit:0"}, false},
      {"an unknown id does nothing", std::nullopt, false, {"other", ""}, {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.settings(std::nullopt, c.injection);
    if (c.listening_first) {
      ASSERT_TRUE(session::start_session(app, {}, {}, std::nullopt));
    }
    app.clear();
    for (const auto& item : c.items) app.run_on_main([&] { shell::on_tray_menu(app, item); });
    app.run_on_main([] {});  // the indicator calls posted by the items
    EXPECT_EQ(env.sessions(), c.sessions);
    std::vector<std::string> calls;
    for (auto& s : app.shell_calls())
      if (s.starts_with("show") || s.starts_with("hide") || s.starts_with("focus") ||
          s.starts_with("exit") || s.starts_with("click_through"))
        calls.push_back(s);
    EXPECT_EQ(calls, c.shell);
    EXPECT_EQ(env.state->capturing(), c.running_after);
    session::stop_session(app);
    app.run_on_main([] {});  // its indicator call lands before the next case's clear
  }
  ASSERT_TRUE(env.worker->wait_ended(3));
  EXPECT_EQ(env.modes(), (std::vector<std::string>{"typed", "pasted", "listen"}));
}

TEST(Dictation, IconEvents) {
  Env env;
  auto& app = env.app;
  using E = AppHandle::IconEvent;
  const std::pair<E, std::vector<std::string>> cases[] = {
      {E::click, {}},
      {E::double_click, {"show:main", "focus:main"}},
      {E::middle_click, {"show:main", "focus:main"}},
  };
  for (const auto& [event, calls] : cases) {
    app.clear();
    shell::on_tray_icon(app, event);
    EXPECT_EQ(app.shell_calls(), calls);
  }
}

TEST(Dictation, RegisteringTheHotKey) {
  Env env;
  auto& app = env.app;
  struct Case {
    std::string text;
    std::optional<std::string> unregister_error, register_error;
    std::string error;  // empty: success
    std::vector<std::string> calls;
  } cases[] = {
      {"Ctrl+Shift+Space", {}, {}, "", {"hotkeys_cleared:", "hotkey:Ctrl+Shift+Space"}},
      {" ctrl + SHIFT + space ", {}, {}, "", {"hotkeys_cleared:", "hotkey: ctrl + SHIFT + space "}},
      {"Ctrl+",
       {},
       {},
       "invalid hotkey \"Ctrl+\": empty part in the key combination",
       {"hotkeys_cleared:"}},
      {"Ctrl+Bogus",
       {},
       {},
       "invalid hotkey \"Ctrl+Bogus\": unknown key \"Bogus\"",
       {"hotkeys_cleared:"}},
      {"Ctrl+Shift",
       {},
       {},
       "invalid hotkey \"Ctrl+Shift\": no key, only modifiers",
       {"hotkeys_cleared:"}},
      {"Alt+A",
       {},
       "the combination is taken by another application",
       "could not register \"Alt+A\": the combination is taken by another application",
       {"hotkeys_cleared:", "hotkey:Alt+A"}},
      {"Alt+A", "no display", {}, "no display", {"hotkeys_cleared:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    app.clear();
    app.unregister_error = c.unregister_error;
    app.register_error = c.register_error;
    auto r = shell::register_hotkey(app, c.text);
    EXPECT_EQ(r ? "" : r.error(), c.error);
    EXPECT_EQ(app.shell_calls(), c.calls);
  }
}

// Counts the disc's pixels and their bounds; every other byte must stay as it was.
struct Painted {
  size_t count = 0;
  uint32_t min_x = UINT32_MAX, max_x = 0, min_y = UINT32_MAX, max_y = 0;
  bool operator==(const Painted&) const = default;
};
Painted painted(uint32_t w, const std::vector<uint8_t>& before, const std::vector<uint8_t>& after) {
  Painted p;
  for (size_t px = 0; px * 4 < after.size(); ++px) {
    bool changed = false;
    for (size_t b = px * 4; b < std::min(after.size(), px * 4 + 4); ++b)
      changed = changed || after[b] != before[b];
    if (!changed) continue;
    EXPECT_TRUE(px * 4 + 4 <= after.size());
    EXPECT_EQ(std::vector<uint8_t>(after.begin() + px * 4, after.begin() + px * 4 + 4),
              (std::vector<uint8_t>{224, 69, 69, 255}));
    auto x = static_cast<uint32_t>(px % w), y = static_cast<uint32_t>(px / w);
    ++p.count;
    p.min_x = std::min(p.min_x, x), p.max_x = std::max(p.max_x, x);
    p.min_y = std::min(p.min_y, y), p.max_y = std::max(p.max_y, y);
  }
  return p;
}

TEST(ListeningDisc, PixelsAndBounds) {
  struct Case {
    uint32_t w, h;
    size_t bytes;
    Painted want;
  } cases[] = {
      {32, 32, 32 * 32 * 4, {288, 12, 30, 12, 30}},
      {16, 16, 16 * 16 * 4, {71, 6, 14, 6, 14}},
      {64, 32, 64 * 32 * 4, {288, 44, 62, 12, 30}},
      {512, 512, 512 * 512 * 4, {74116, 204, 510, 204, 510}},
      {32, 32, 32 * 20 * 4 + 2, {109, 13, 30, 12, 19}},  // short: a pixel's bytes must all fit
      {1, 1, 4, {}},
      {0, 16, 64, {}},
      {16, 0, 64, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{} in {} bytes", c.w, c.h, c.bytes));
    std::vector<uint8_t> before(c.bytes);
    for (size_t i = 0; i < before.size(); ++i) before[i] = static_cast<uint8_t>(i * 7 % 200);
    auto after = before;
    shell::paint_listening_disc(c.w, c.h, after);
    EXPECT_EQ(painted(std::max(c.w, 1u), before, after), c.want);
  }
}

TEST(Dictation, TrayListeningForms) {
  Env env;
  auto& app = env.app;
  platform::RgbaImage icon{32, 32, std::vector<uint8_t>(32 * 32 * 4, 16)};
  struct Case {
    std::string name;
    bool icon_exists, window_icon;
    bool listening;
    std::vector<std::string> calls;
    size_t disc_pixels;  // in the image set last
  } cases[] = {
      {"no status-bar icon: nothing", false, true, true, {}, 0},
      {"no window icon: only the tooltip",
       true,
       false,
       true,
       {"tray_tooltip:main:Murmurline is listening"},
       0},
      {"listening",
       true,
       true,
       true,
       {"tray_tooltip:main:Murmurline is listening", "tray_image:main:32x32"},
       288},
      {"idle again: the plain window icon",
       true,
       true,
       false,
       {"tray_tooltip:main:Murmurline", "tray_image:main:32x32"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.icon_exists && !app.has_status_icon("main")) {
      ASSERT_TRUE(
          app.create_status_icon("main", icon, "Murmurline", shell::tray_menu(), nullptr, nullptr));
    }
    app.set_default_window_icon(c.window_icon ? std::optional(icon) : std::nullopt);
    app.clear();
    shell::set_tray_listening(app, c.listening);
    app.run_on_main([] {});  // the change is posted to the main thread
    EXPECT_EQ(app.shell_calls(), c.calls);
    if (auto shown = app.status_icon("main"); shown && c.window_icon) {
      EXPECT_EQ(shown->tooltip, c.listening ? "Murmurline is listening" : "Murmurline");
      EXPECT_EQ(painted(32, icon.rgba, shown->image.rgba).count, c.disc_pixels);
    }
  }
  // The window icon itself is never painted on.
  const config::Icon* base = app.default_icon();
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(base->rgba.begin(), base->rgba.end()), icon.rgba);
}

}  // namespace
