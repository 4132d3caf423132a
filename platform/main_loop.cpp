#include "platform/main_loop.hpp"

namespace platform {

MainLoop::MainLoop() {
  auto [tx, rx] = chan::channel<std::function<void()>>();
  tx_ = std::move(tx);
  rx_ = std::move(rx);
}

void MainLoop::post(std::function<void()> fn) { (void)tx_.send(std::move(fn)); }

void MainLoop::quit() {
  (void)tx_.send(nullptr);  // an empty task is the quit marker
}

void MainLoop::run() {
  while (auto fn = rx_.recv()) {
    if (!*fn) break;
    (*fn)();
  }
}

}  // namespace platform
