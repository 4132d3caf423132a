#include "platform/uri_launcher.hpp"

#include <gio/gio.h>

namespace platform {

namespace {

class GioUriLauncher : public UriLauncher {
 public:
  Status open(std::string_view uri) override {
    std::string u(uri);
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &err)) {
      std::string msg = err && err->message ? err->message : "no application handles the address";
      if (err) g_error_free(err);
      return fail(std::move(msg));
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<UriLauncher> system_uri_launcher() {
  static const std::shared_ptr<UriLauncher> launcher = std::make_shared<GioUriLauncher>();
  return launcher;
}

Status RecordingUriLauncher::open(std::string_view uri) {
  std::lock_guard lk(mu_);
  if (!failure_.empty()) return fail(failure_);
  opened_.emplace_back(uri);
  return {};
}

std::vector<std::string> RecordingUriLauncher::opened() const {
  std::lock_guard lk(mu_);
  return opened_;
}

void RecordingUriLauncher::set_failure(std::string message) {
  std::lock_guard lk(mu_);
  failure_ = std::move(message);
}

}  // namespace platform
