#include "app_core/hotkey.hpp"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "app_core/session.hpp"

namespace shell {

namespace {

std::mutex g_clock_mu;
std::function<AppState::Clock::time_point()> g_clock;

AppState::Clock::time_point now() {
  std::function<AppState::Clock::time_point()> clock;
  {
    std::lock_guard lk(g_clock_mu);
    clock = g_clock;
  }
  return clock ? clock() : AppState::Clock::now();
}

constexpr auto kDebounce = std::chrono::milliseconds(350);

}  // namespace

namespace testing {
void set_hotkey_clock(std::function<AppState::Clock::time_point()> clock) {
  std::lock_guard lk(g_clock_mu);
  g_clock = std::move(clock);
}
}  // namespace testing

Status register_hotkey(platform::AppHandle& app, std::string_view text) {
  if (auto st = app.unregister_all_hotkeys(); !st) return st;
  auto combo = app.parse_hotkey(text);
  if (!combo) return fail(fmt::format("invalid hotkey \"{}\": {}", text, combo.error()));
  if (auto st = app.register_hotkey(*combo); !st)
    return fail(fmt::format("could not register \"{}\": {}", text, st.error()));
  return {};
}

Status apply_hotkey(platform::AppHandle& app, AppState& state, const std::string& text) {
  {
    std::lock_guard lk(state.hotkey_mu);
    if (state.registered_hotkey == text) return {};
  }
  Status st = register_hotkey(app, text);
  std::lock_guard lk(state.hotkey_mu);
  if (st) {
    state.registered_hotkey = text;
    state.hotkey_error.reset();
  } else {
    state.registered_hotkey.reset();
    state.hotkey_error = st.error();
  }
  return st;
}

std::optional<std::string> hotkey_error(AppState& state) {
  std::lock_guard lk(state.hotkey_mu);
  return state.hotkey_error;
}

void hotkey_lost(platform::AppHandle& app, std::string reason) {
  auto st = app.try_state<AppState>();
  if (!st) return;
  {
    std::lock_guard lk(st->hotkey_mu);
    st->registered_hotkey.reset();
    st->hotkey_error = reason;
  }
  app.emit("hotkey:error", ojson{{"message", std::move(reason)}});
}

void handle_hotkey(platform::AppHandle& app, platform::AppHandle::HotkeyState state) {
  auto st = app.try_state<AppState>();
  if (!st) return;  // before the setup step: nothing to start
  const settings::Settings s = st->settings_copy();
  const bool ptt = s.hotkeyMode == "ptt";
  const bool running = st->capturing();

  if (state == platform::AppHandle::HotkeyState::released) {
    if (ptt && running) (void)session::stop_session(app);
    return;
  }

  bool too_soon;
  {
    std::lock_guard lk(st->last_hotkey_mu);
    const auto t = now();
    too_soon = t < st->last_hotkey || t - st->last_hotkey < kDebounce;
    st->last_hotkey = now();
  }
  if (too_soon) return;
  if (!running) {
    const stt::Mode mode = s.injection == "paste" ? stt::Mode::Pasted : stt::Mode::Typed;
    if (auto r = session::start_session(app, std::nullopt, std::nullopt, mode); !r)
      fmt::print(stderr, "[hotkey] failed to start dictation: {}\n", r.error());
  } else if (!ptt) {
    (void)session::stop_session(app);
  }
}

}  // namespace shell
