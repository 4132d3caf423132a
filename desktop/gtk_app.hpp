// The desktop shell: GTK 3 windows holding WebKitGTK views of the embedded pages, the bridge
// between the pages and the command dispatcher, and the application handle the back end uses.
//
// Threads: GTK and WebKit are touched only on the main thread (the one that called `gtk_init`).
// Work for the main thread from any thread goes into one FIFO drained by the GLib loop: posted
// tasks, page replies and events alike, so no reply overtakes an event emitted before it. A
// window call from another thread queues there too and waits for its result; `deliver` only
// queues. Lock order: `queue_mu_` is a leaf. The app outlives every thread (it is never
// destroyed: the process ends with `_exit`).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/windows.hpp"
#include "platform/app_handle.hpp"

namespace x11 {
class HotkeyService;
class StatusIcon;
}  // namespace x11

namespace desktop {

class Instance;

struct Window {
  const config::WindowConfig* config = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool click_through = false;
  // A file drag from elsewhere is over the view / its drop's data was asked for.
  bool drag_over = false;
  bool drop_pending = false;
  int last_x = INT32_MIN, last_y = INT32_MIN;
  // The page's scripts have run (it has loaded, or called us); until then its events wait here.
  bool page_ready = false;
  std::deque<std::pair<std::string, std::string>> held_events;  // name, payload JSON
  // When its web process ended within the last minute; the pending reload; the page gave up
  // after ending too often (the window shows why instead).
  std::deque<std::chrono::steady_clock::time_point> page_ends;
  guint reload_source = 0;
  bool page_failed = false;
};

class GtkApp : public platform::AppHandle {
 public:
  // `args`: the process's arguments (kept for a restart); `instance`: this user's one instance,
  // whose lock a restarted process inherits and whose socket the exit paths let go of (none in
  // tests).
  GtkApp(std::vector<std::string> args, Instance* instance);
  ~GtkApp() override;

  // Creates the web context and every configured window, hidden, pages loading. Main thread.
  Status create_windows();

  Result<std::filesystem::path> config_dir() const override;
  void post_main(std::function<void()> fn) override;
  void spawn_task(std::function<void()> fn) override;

  bool has_window(std::string_view label) const override;
  Status show_window(std::string_view label) override;
  Status hide_window(std::string_view label) override;
  Status focus_window(std::string_view label) override;
  Status set_click_through(std::string_view label, bool on) override;
  Status move_window(std::string_view label, int x, int y) override;
  void request_exit(int code) override;
  Status restart() override;

  // The status-bar icon; created, changed and read on the main thread (calls from elsewhere
  // queue there and wait).
  Status create_status_icon(std::string_view id, const platform::RgbaImage& image,
                            std::string_view tooltip, const std::vector<MenuItem>& menu,
                            MenuHandler on_menu, IconHandler on_icon) override;
  bool has_status_icon(std::string_view id) const override;
  Status set_status_icon_tooltip(std::string_view id, std::string_view text) override;
  Status set_status_icon_image(std::string_view id, const platform::RgbaImage& image) override;
  // The global hot key (any thread: the service locks for itself).
  Status unregister_all_hotkeys() override;
  Status register_hotkey(const platform::Accelerator& combo) override;
  void set_hotkey_handler(HotkeyHandler handler) override;
  void set_hotkey_lost_handler(HotkeyLostHandler handler) override;

  // The desktop program's dictation pieces: the hot-key service on its own X connection and the
  // X11 text injection with the GTK clipboard. Main thread, after `gtk_init`. A hot-key service
  // that cannot start is reported and left out: registering a hot key then fails with why.
  void start_dictation_services();

  // The startup id of a second launch, used by the next `focus_window` of "main".
  void set_startup_id(std::string id);
  // Developer builds: every event also goes to this sink (the JSON-lines protocol on stdout).
  void set_event_sink(std::function<void(std::string_view, const ojson&)> sink);
  // Exit handling then `_exit(code)`; main thread. Runs once.
  [[noreturn]] void exit_now(int code);
  // `restart`: on the main thread the process ends (a refusal is returned when the program file
  // is gone, before anything is let go). Everything the next process needs is let go of before
  // it starts: the hot-key grabs, the instance socket, the keyboard's temporary bindings and the
  // clipboard (handed to a clipboard manager, which may take seconds).
  // Runs `fn` on the main thread and waits (in place when already there).
  void run_on_main(const std::function<void()>& fn);
  bool on_main_thread() const { return std::this_thread::get_id() == main_id_; }

  // An event for one window's page only (shell-originated window events).
  void emit_to_page(std::string_view label, std::string_view event, const ojson& payload);
  // Developer builds: lets WebKitWebDriver drive the views (before `create_windows`).
  void allow_automation() { automation_ = true; }
  void handle_message(Window& w, WebKitScriptMessageReply* reply, const std::string& text);
  // The page of `w` can take events: those held for it go out, in order. Main thread.
  void release_held_events(Window& w);

  // For tests: the window of a label (main thread), nullptr when none.
  Window* window(std::string_view label);
  // The page URI every window was created with (the maker's site for "open_url" is a build
  // setting; tests may change it).
  void set_site_url(std::string url) { site_url_ = std::move(url); }

 protected:
  void deliver(std::string_view event, const ojson& payload) override;

 private:
  friend struct Bridge;
  void enqueue(std::function<void()> fn);
  // `enqueue`, or `fn()` at once when that keeps the FIFO's order.
  void enqueue_or_run(std::function<void()> fn);
  static gboolean drain(gpointer self);
  void dispatch_to_pages(const std::string& event, const std::string& payload_json,
                         std::optional<std::string> only_label);
  Status on_main(const std::function<Status()>& fn);
  void shell_operation(Window& w, const std::string& op, const json& args,
                       std::function<void(Result<ojson>)> done);
  Status spawn_again();
  // The exit paths' clean-up, in this order: hot keys ungrabbed, the instance socket released
  // (the lock stays, for a restarted process to inherit), the keyboard restored, the clipboard
  // handed over. Main thread.
  void release_for_exit();
  std::pair<int, int> clamp_into_monitors(Window& w, int x, int y);

  std::vector<std::string> args_;
  Instance* instance_;
  int lock_fd_;
  std::thread::id main_id_;
  std::string site_url_;
  std::string startup_id_;
  std::function<void(std::string_view, const ojson&)> sink_;
  WebKitWebContext* context_ = nullptr;
  std::vector<std::unique_ptr<Window>> windows_;
  bool automation_ = false;
  bool main_called_ = false;
  std::atomic<bool> exiting_{false};
  std::atomic<bool> restart_pending_{false};

  // Main thread only.
  std::map<std::string, std::unique_ptr<x11::StatusIcon>, std::less<>> status_icons_;
  // Set once by `start_dictation_services`, before any other thread exists that uses it.
  std::unique_ptr<x11::HotkeyService> hotkeys_;
  std::string hotkeys_error_ = "the hot-key service has not started";

  std::mutex queue_mu_;
  std::deque<std::function<void()>> queue_;
  bool drain_scheduled_ = false;
  bool draining_ = false;  // main thread only
};

// $XDG_DATA_HOME/com.brookvale.stt/webview (~/.local/share when that is not absolute).
Result<std::filesystem::path> webview_data_dir();

}  // namespace desktop
