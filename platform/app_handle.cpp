#include "platform/app_handle.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "config/app_config.hpp"

namespace platform {

void AppHandle::emit(std::string_view event, const ojson& payload) {
  deliver(event, payload);
  std::vector<std::shared_ptr<Listener>> matched;
  {
    std::lock_guard lk(listeners_mu_);
    for (auto& e : listeners_)
      if (e.event == event) matched.push_back(e.fn);
  }
  for (auto& fn : matched) (*fn)(payload);
}

uint64_t AppHandle::listen(std::string event, Listener fn) {
  std::lock_guard lk(listeners_mu_);
  uint64_t id = next_listener_++;
  listeners_.push_back({id, std::move(event), std::make_shared<Listener>(std::move(fn))});
  return id;
}

void AppHandle::unlisten(uint64_t id) {
  std::lock_guard lk(listeners_mu_);
  std::erase_if(listeners_, [&](const Entry& e) { return e.id == id; });
}

Result<std::filesystem::path> default_config_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') return std::filesystem::path(xdg) / config::kIdentifier;
  const char* home = std::getenv("HOME");
  std::string h = home && *home ? home : "";
  if (h.empty()) {
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) h = pw->pw_dir;
  }
  if (h.empty()) return fail("could not resolve the home folder");
  return std::filesystem::path(h) / ".config" / config::kIdentifier;
}

}  // namespace platform
