#include "platform/recording_app.hpp"

#include <algorithm>
#include <future>

#include "platform/panic.hpp"

namespace platform {

RecordingApp::RecordingApp(std::filesystem::path config_dir) : dir_(std::move(config_dir)) {
  main_ = rt::spawn("main", [this] { loop_.run(); });
}

RecordingApp::~RecordingApp() {
  loop_.quit();
  if (main_.joinable()) main_.join();
}

void RecordingApp::post_main(std::function<void()> fn) { loop_.post(std::move(fn)); }

void RecordingApp::spawn_task(std::function<void()> fn) {
  rt::spawn("task", std::move(fn)).detach();
}

void RecordingApp::run_on_main(const std::function<void()>& fn) {
  if (std::this_thread::get_id() == main_.get_id()) return fn();
  std::promise<void> done;
  loop_.post([&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

void RecordingApp::deliver(std::string_view event, const ojson& payload) {
  std::function<void(std::string_view, const ojson&)> sink;
  {
    std::lock_guard lk(mu_);
    events_.push_back({std::string(event), payload});
    sink = sink_;
  }
  cv_.notify_all();
  if (sink) sink(event, payload);
}

void RecordingApp::record_shell_call(std::string_view what, std::string_view arg) {
  std::lock_guard lk(mu_);
  shell_calls_.push_back(std::string(what) + ":" + std::string(arg));
}

Status RecordingApp::create_status_icon(std::string_view id, const RgbaImage& image,
                                        std::string_view tooltip, const std::vector<MenuItem>& menu,
                                        MenuHandler on_menu, IconHandler on_icon) {
  record_shell_call("status_icon", id);
  std::lock_guard lk(mu_);
  icons_.insert_or_assign(std::string(id), StatusIcon{std::string(tooltip), image, menu,
                                                      std::move(on_menu), std::move(on_icon)});
  return {};
}

bool RecordingApp::has_status_icon(std::string_view id) const {
  std::lock_guard lk(mu_);
  return icons_.contains(id);
}

Status RecordingApp::set_status_icon_tooltip(std::string_view id, std::string_view text) {
  AppHandle::set_status_icon_tooltip(id, text);
  std::lock_guard lk(mu_);
  if (auto it = icons_.find(id); it != icons_.end()) it->second.tooltip = std::string(text);
  return {};
}

Status RecordingApp::set_status_icon_image(std::string_view id, const RgbaImage& image) {
  AppHandle::set_status_icon_image(id, image);
  std::lock_guard lk(mu_);
  if (auto it = icons_.find(id); it != icons_.end()) it->second.image = image;
  return {};
}

const config::Icon* RecordingApp::default_icon() const {
  std::lock_guard lk(mu_);
  if (!icon_set_) return AppHandle::default_icon();
  return window_icon_ ? &icon_view_ : nullptr;
}

void RecordingApp::set_default_window_icon(std::optional<RgbaImage> icon) {
  std::lock_guard lk(mu_);
  icon_set_ = true;
  window_icon_ = std::move(icon);
  if (window_icon_)
    icon_view_ = config::Icon{static_cast<int>(window_icon_->width),
                              static_cast<int>(window_icon_->height), window_icon_->rgba};
}

std::optional<RecordingApp::StatusIcon> RecordingApp::status_icon(std::string_view id) const {
  std::lock_guard lk(mu_);
  auto it = icons_.find(id);
  if (it == icons_.end()) return std::nullopt;
  return it->second;
}

bool RecordingApp::has_window(std::string_view label) const {
  std::lock_guard lk(mu_);
  return std::find(missing_windows_.begin(), missing_windows_.end(), label) ==
         missing_windows_.end();
}

void RecordingApp::set_window_missing(std::string label) {
  std::lock_guard lk(mu_);
  missing_windows_.push_back(std::move(label));
}

void RecordingApp::fail_window_call(std::string op_label, std::string error) {
  std::lock_guard lk(mu_);
  window_failures_.emplace_back(std::move(op_label), std::move(error));
}

Status RecordingApp::record_window_call(std::string_view what, std::string_view arg) {
  record_shell_call(what, arg);
  std::string key = std::string(what) + ":" + std::string(arg.substr(0, arg.find(':')));
  std::lock_guard lk(mu_);
  for (auto& [k, error] : window_failures_)
    if (k == key) return fail(error);
  return {};
}

void RecordingApp::set_sink(std::function<void(std::string_view, const ojson&)> sink) {
  std::lock_guard lk(mu_);
  sink_ = std::move(sink);
}

std::vector<RecordedEvent> RecordingApp::events() const {
  std::lock_guard lk(mu_);
  return events_;
}

std::vector<RecordedEvent> RecordingApp::events_named(std::string_view name) const {
  std::lock_guard lk(mu_);
  std::vector<RecordedEvent> out;
  for (auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

std::vector<std::string> RecordingApp::shell_calls() const {
  std::lock_guard lk(mu_);
  return shell_calls_;
}

void RecordingApp::clear() {
  std::lock_guard lk(mu_);
  events_.clear();
  shell_calls_.clear();
}

long RecordingApp::wait_for(std::string_view name, std::chrono::milliseconds timeout, size_t from,
                            const std::function<bool(const ojson&)>& pred) const {
  std::unique_lock lk(mu_);
  long found = -1;
  cv_.wait_for(lk, timeout, [&] {
    for (size_t i = from; i < events_.size(); ++i) {
      if (events_[i].name == name && (!pred || pred(events_[i].payload))) {
        found = static_cast<long>(i);
        return true;
      }
    }
    return false;
  });
  return found;
}

}  // namespace platform
