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
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "config/icon.hpp"
#include "platform/hotkey.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace platform {

using Listener = std::function<void(const ojson& payload)>;

// An 8-bit RGBA picture, rows from the top, 4 bytes a pixel.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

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

  // ---- Windows ("main", "overlay", "indicator") -------------------------------------------------
  // The desktop shell carries each call out on its main thread: called there it runs in place;
  // called from another thread it queues behind earlier calls (first in, first out) and the caller
  // waits for its result. Shells without a desktop record the call and succeed.
  //
  // Window lookup: whether a window with this label exists.
  virtual bool has_window(std::string_view label) const {
    (void)label;
    return true;
  }
  virtual Status show_window(std::string_view label) { return record_window_call("show", label); }
  virtual Status hide_window(std::string_view label) { return record_window_call("hide", label); }
  // Gives the window the keyboard focus (presenting it, with the start-up id of a second launch
  // when one is pending).
  virtual Status focus_window(std::string_view label) { return record_window_call("focus", label); }
  // Whether the window lets mouse events pass through to what lies below it.
  virtual Status set_click_through(std::string_view label, bool on) {
    return record_window_call("click_through", std::string(label) + (on ? ":1" : ":0"));
  }
  // Moves the window's outer top-left corner to (x, y), physical pixels.
  virtual Status move_window(std::string_view label, int x, int y) {
    return record_window_call("move", fmt::format("{}:{},{}", label, x, y));
  }

  // ---- The application as a whole ---------------------------------------------------------------
  // Asks the shell to end the program with `code` after its exit handling (the "Quit" road).
  virtual void request_exit(int code) { record_shell_call("exit", std::to_string(code)); }
  // Starts the program anew with the same arguments and ends this process. Called on the main
  // thread it does not return on success; from another thread the restart is made pending, an
  // ordinary exit is requested and the caller waits for the end. An error (the new process could
  // not be started) leaves this one running.
  virtual Status restart() { return record_window_call("restart", ""); }
  // The application's default window icon (also the base picture of the status-bar icon).
  virtual const config::Icon* default_icon() const { return &config::default_icon(); }

  // ---- The status-bar icon (handlers run on the main thread)
  // -------------------------------------
  struct MenuItem {
    std::string id;
    std::string text;
  };
  // What the status-bar host reports of the icon itself. The StatusNotifierItem protocol has no
  // click or double click: hosts open the menu on a click, and a middle click is the nearest
  // thing to a double click that reaches the application.
  enum class IconEvent { click, double_click, middle_click };
  using MenuHandler = std::function<void(std::string_view item_id)>;
  using IconHandler = std::function<void(IconEvent)>;
  // The status-bar icon `id` with its image, tooltip and menu (not opened by a left click).
  virtual Status create_status_icon(std::string_view id, const RgbaImage& image,
                                    std::string_view tooltip, const std::vector<MenuItem>& menu,
                                    MenuHandler on_menu, IconHandler on_icon) {
    (void)image, (void)tooltip, (void)menu, (void)on_menu, (void)on_icon;
    record_shell_call("status_icon", id);
    return {};
  }
  virtual bool has_status_icon(std::string_view id) const {
    (void)id;
    return false;
  }
  virtual Status set_status_icon_tooltip(std::string_view id, std::string_view text) {
    record_shell_call("tray_tooltip", std::string(id) + ":" + std::string(text));
    return {};
  }
  virtual Status set_status_icon_image(std::string_view id, const RgbaImage& image) {
    record_shell_call("tray_image", fmt::format("{}:{}x{}", id, image.width, image.height));
    return {};
  }
  // The global hot-key service: primitives of `shell::register_hotkey` and the one handler of
  // every press and release (called on the main thread).
  enum class HotkeyState { pressed, released };
  using HotkeyHandler = std::function<void(HotkeyState)>;
  virtual Status unregister_all_hotkeys() {
    record_shell_call("hotkeys_cleared", "");
    return {};
  }
  virtual Result<Accelerator> parse_hotkey(std::string_view text) const {
    return parse_accelerator(text);
  }
  virtual Status register_hotkey(const Accelerator& combo) {
    record_shell_call("hotkey", combo.text);
    return {};
  }
  virtual void set_hotkey_handler(HotkeyHandler handler) { (void)handler; }
  // Called on the main thread when the registered hot key stops working while the program runs
  // (a keyboard change took its key away, or another program holds the combination when it is
  // grabbed again): no hot key is registered from then on, and `reason` says why.
  using HotkeyLostHandler = std::function<void(std::string reason)>;
  virtual void set_hotkey_lost_handler(HotkeyLostHandler handler) { (void)handler; }

 protected:
  // Delivery of an event to the pages (the back-end listeners are handled by `emit`). Never
  // waits for the main thread: a capture thread emits "stt:level" while the main thread may be
  // joining it (a stop from the hot key or the status-bar menu).
  virtual void deliver(std::string_view event, const ojson& payload) = 0;
  virtual void record_shell_call(std::string_view, std::string_view) {}
  // Records a window call of a shell without windows; its answer (success by default).
  virtual Status record_window_call(std::string_view what, std::string_view arg) {
    record_shell_call(what, arg);
    return {};
  }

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
