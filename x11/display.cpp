#include "x11/display.hpp"

#include <mutex>

namespace x11 {

namespace {
std::mutex g_mu;
std::optional<platform::Accelerator> g_active;
}  // namespace

void set_active_hotkey(std::optional<platform::Accelerator> combo) {
  std::lock_guard lk(g_mu);
  g_active = std::move(combo);
}

std::optional<platform::Accelerator> active_hotkey() {
  std::lock_guard lk(g_mu);
  return g_active;
}

}  // namespace x11
