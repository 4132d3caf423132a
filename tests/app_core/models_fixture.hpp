// Shared set-up of the settings and model tests: a recording application handle over a
// temporary configuration folder, an in-memory credential store, the shared state with a speech
// worker channel the test reads, and a call through the real command table.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "app_core/app_state.hpp"
#include "app_core/dispatch.hpp"
#include "app_core/stt_types.hpp"
#include "platform/recording_app.hpp"
#include "platform/secret_store.hpp"
#include "platform/uri_launcher.hpp"
#include "tests/support/temp_dir.hpp"

namespace models_test {

namespace fs = std::filesystem;

// A handle whose hot-key registration fails with a given text (when set).
class App : public platform::RecordingApp {
 public:
  using RecordingApp::RecordingApp;
  std::optional<std::string> hotkey_error;
  Status register_hotkey(const platform::Accelerator& combo) override {
    RecordingApp::register_hotkey(combo);
    if (hotkey_error) return fail(*hotkey_error);
    return {};
  }
};

struct Env {
  testing_support::TempDir tmp;
  fs::path cfg = tmp / "config";
  App app{cfg};
  std::shared_ptr<platform::MemorySecretStore> secrets =
      std::make_shared<platform::MemorySecretStore>();
  std::shared_ptr<platform::RecordingUriLauncher> launcher =
      std::make_shared<platform::RecordingUriLauncher>();
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  chan::Receiver<stt::Cmd> worker_rx;
  chan::Receiver<llm::Cmd> llm_rx;

  explicit Env(bool register_state = true) {
    app.manage<platform::SecretStore>(secrets);
    app.manage<platform::UriLauncher>(launcher);
    auto [tx, rx] = chan::channel<stt::Cmd>();
    state->speech_worker.tx = tx;
    worker_rx = std::move(rx);
    auto [ltx, lrx] = chan::channel<llm::Cmd>();
    state->llm_handle.tx = ltx;
    llm_rx = std::move(lrx);
    state->registered_hotkey = "Ctrl+Shift+Space";  // as a start with no hot key set leaves it
    if (register_state) app.manage<AppState>(state);
  }

  // A command through the application's table, on the main thread; waits for async replies.
  dispatch::Reply call(std::string_view name, json args = json::object()) {
    auto done = std::make_shared<std::promise<dispatch::Reply>>();
    auto fut = done->get_future();
    bool handled = false;
    app.run_on_main([&] {
      handled = dispatch::Dispatcher::instance().invoke(
          app, name, std::move(args), [done](dispatch::Reply r) { done->set_value(std::move(r)); });
    });
    if (!handled) return fail(dispatch::not_found_text(name));
    if (fut.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
      return fail("no reply");
    return fut.get();
  }

  // The next Reload the speech worker received, if any is queued.
  std::optional<stt::cmd::Reload> next_reload() {
    auto cmd = worker_rx.try_recv();
    if (!cmd) return std::nullopt;
    if (auto* r = std::get_if<stt::cmd::Reload>(&*cmd)) return *r;
    return std::nullopt;
  }
  bool llm_unload_sent() {
    auto cmd = llm_rx.try_recv();
    return cmd && std::holds_alternative<llm::cmd::Unload>(*cmd);
  }
};

}  // namespace models_test
