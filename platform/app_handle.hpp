// The application handle: what the back end asks of the shell.
//
// Emits events (payload keys keep their written order) to every window and, synchronously on the
// emitting thread, to back-end listeners; holds shared state by type; resolves the configuration
// folder; posts work to the main thread; and forwards the few window, status-bar and hot-key calls
// the back end makes. One instance per process, owned by the shell (GTK, headless or a test
// recorder) and outliving every thread that uses it. Locks: `state_mu_` and `listeners_mu_` are
// leaves (never held while calling out).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace platform {

using Listener = std::function<void(const ojson& payload)>;

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Broadcast to every window and to the back end's own listeners (run before returning).
  void emit(std::string_view event, const ojson& payload);
  uint64_t listen(std::string event, Listener fn);
  void unlisten(uint64_t id);

  // Shared state by type. A second registration of a type is ignored (returns false).
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lk(state_mu_);
    return states_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value)))
        .second;
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lk(state_mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // The per-user application folder ($XDG_CONFIG_HOME/com.brookvale.stt).
  virtual Result<std::filesystem::path> config_dir() const = 0;
  // Runs `fn` on the main thread, after what is already queued there.
  virtual void post_main(std::function<void()> fn) = 0;
  // Runs `fn` as a task of the asynchronous run time.
  virtual void spawn_task(std::function<void()> fn) = 0;

  // Window and status-bar calls; no-ops (recorded) where there is no desktop.
  virtual void show_window(std::string_view label) { record_shell_call("show", label); }
  virtual void hide_window(std::string_view label) { record_shell_call("hide", label); }
  virtual void set_tray_listening(bool on) { record_shell_call("tray_listening", on ? "1" : "0"); }
  // Whether the window lets mouse events pass through to what lies below it.
  virtual void set_click_through(std::string_view label, bool on) {
    record_shell_call("click_through", std::string(label) + (on ? ":1" : ":0"));
  }
  struct MenuItem {
    std::string id;
    std::string text;
  };
  // The status-bar icon `id` with its tooltip and its menu (opened by a right click).
  virtual Status create_status_icon(std::string_view id, std::string_view tooltip,
                                    const std::vector<MenuItem>& menu) {
    (void)tooltip;
    (void)menu;
    record_shell_call("status_icon", id);
    return {};
  }
  virtual Status register_hotkey(std::string_view accelerator) {
    record_shell_call("hotkey", accelerator);
    return {};
  }

 protected:
  // Delivery of an event to the pages (the back-end listeners are handled by `emit`). Never
  // waits for the main thread: a capture thread emits "stt:level" while the main thread may be
  // joining it (a stop from the hot key or the status-bar menu).
  virtual void deliver(std::string_view event, const ojson& payload) = 0;
  virtual void record_shell_call(std::string_view, std::string_view) {}

 private:
  mutable std::mutex state_mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::mutex listeners_mu_;
  struct Entry {
    uint64_t id;
    std::string event;
    std::shared_ptr<Listener> fn;
  };
  std::vector<Entry> listeners_;
  uint64_t next_listener_ = 1;
};

// $XDG_CONFIG_HOME/com.brookvale.stt when that variable is an absolute path, else
// ~/.config/com.brookvale.stt. Fails when neither can be resolved.
Result<std::filesystem::path> default_config_dir();

}  // namespace platform
