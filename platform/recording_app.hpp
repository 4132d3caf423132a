// An application handle for tests and the headless shell: every emitted event is kept in order
// (and optionally handed to a sink), the "main thread" is a task thread of its own, tasks run on
// detached threads, and window / status-bar calls are recorded. Thread-safe; `mu_` is a leaf.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>
#include <utility>

#include "platform/app_handle.hpp"
#include "platform/main_loop.hpp"

namespace platform {

struct RecordedEvent {
  std::string name;
  ojson payload;
};

class RecordingApp : public AppHandle {
 public:
  explicit RecordingApp(std::filesystem::path config_dir);
  ~RecordingApp() override;

  Result<std::filesystem::path> config_dir() const override { return dir_; }
  void post_main(std::function<void()> fn) override;
  void spawn_task(std::function<void()> fn) override;

  // Runs `fn` on the main thread and waits for it.
  void run_on_main(const std::function<void()>& fn);

  std::vector<RecordedEvent> events() const;
  std::vector<RecordedEvent> events_named(std::string_view name) const;
  std::vector<std::string> shell_calls() const;
  void clear();
  // Waits until an event named `name` (for which `pred` holds, if given) has been recorded at
  // index >= `from`; returns its index, or -1 on time-out.
  long wait_for(std::string_view name, std::chrono::milliseconds timeout, size_t from = 0,
                const std::function<bool(const ojson&)>& pred = nullptr) const;

  // A status-bar icon kept in memory: created icons exist, their tooltip and image are kept, and
  // the handlers given at creation can be called by the test.
  Status create_status_icon(std::string_view id, const RgbaImage& image, std::string_view tooltip,
                            const std::vector<MenuItem>& menu, MenuHandler on_menu,
                            IconHandler on_icon) override;
  bool has_status_icon(std::string_view id) const override;
  Status set_status_icon_tooltip(std::string_view id, std::string_view text) override;
  Status set_status_icon_image(std::string_view id, const RgbaImage& image) override;
  // The default icon is the program's own until a test sets one (or none: nullopt). Set it before
  // the icon is used; the picture lives as long as this object or the next call.
  const config::Icon* default_icon() const override;
  void set_default_window_icon(std::optional<RgbaImage> icon);
  struct StatusIcon {
    std::string tooltip;
    RgbaImage image;
    std::vector<MenuItem> menu;
    MenuHandler on_menu;
    IconHandler on_icon;
  };
  std::optional<StatusIcon> status_icon(std::string_view id) const;

  // Window calls: a missing label has no window; a failure set for "op:label" (op one of show,
  // hide, focus, click_through, move, or "restart:" for restarts) makes that call fail with
  // `error` (still recorded).
  bool has_window(std::string_view label) const override;
  void set_window_missing(std::string label);
  void fail_window_call(std::string op_label, std::string error);

  // Called for every event as it is emitted (the headless shell prints them).
  void set_sink(std::function<void(std::string_view, const ojson&)> sink);

 protected:
  void deliver(std::string_view event, const ojson& payload) override;
  void record_shell_call(std::string_view what, std::string_view arg) override;
  Status record_window_call(std::string_view what, std::string_view arg) override;

 private:
  std::filesystem::path dir_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
  std::vector<std::string> shell_calls_;
  std::vector<std::string> missing_windows_;
  std::vector<std::pair<std::string, std::string>> window_failures_;
  std::function<void(std::string_view, const ojson&)> sink_;
  std::map<std::string, StatusIcon, std::less<>> icons_;
  bool icon_set_ = false;
  std::optional<RgbaImage> window_icon_;
  config::Icon icon_view_{};
  MainLoop loop_;
  std::thread main_;
};

}  // namespace platform
