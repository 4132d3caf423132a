#include "telemetry/telemetry.hpp"

#include <mutex>

#include "platform/panic.hpp"
#include "telemetry/crash.hpp"
#include "telemetry/worker.hpp"

namespace telemetry {

Telemetry Telemetry::start(const std::filesystem::path& dir, const std::string& app,
                           const std::string& version, bool analytics) {
  return start(dir, app, version, analytics, Options{});
}

Telemetry Telemetry::start(const std::filesystem::path& dir, const std::string& app,
                           const std::string& version, bool analytics, Options options,
                           std::thread* worker) {
  CRASH_DIR.set_once(dir);
  ENABLED.store(analytics, std::memory_order_relaxed);
  static std::once_flag hook_once;
  std::call_once(hook_once, [] { rt::set_crash_hook(panic_hook); });

  auto [tx, rx] = chan::channel<Msg>();
  const auto close_wait = options.close_wait;
  try {
    std::thread t = rt::spawn("telemetry", [rx = std::move(rx), dir, app, version, analytics,
                                            options = std::move(options)]() mutable {
      run(std::move(rx), std::move(dir), std::move(app), std::move(version), analytics,
          std::move(options));
    });
    if (worker)
      *worker = std::move(t);
    else
      t.detach();
  } catch (const std::system_error&) {
    // No thread: the receiver went with the lambda, so every later send is dropped.
  }
  return Telemetry(std::move(tx), close_wait);
}

void Telemetry::track(std::string name) const {
  (void)tx_.send(msg::Track{Event{std::move(name), std::nullopt}});
}

void Telemetry::track_value(std::string name, double value) const {
  (void)tx_.send(msg::Track{Event{std::move(name), value}});
}

void Telemetry::set_analytics(bool on) const {
  ENABLED.store(on, std::memory_order_relaxed);
  (void)tx_.send(msg::SetEnabled{on});
}

void Telemetry::close() const {
  (void)tx_.send(msg::Close{});
  std::this_thread::sleep_for(close_wait_);
}

}  // namespace telemetry
