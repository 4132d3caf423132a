#include "telemetry/telemetry.hpp"

#include <chrono>
#include <thread>

namespace telemetry {

Telemetry Telemetry::start(const std::filesystem::path&, const std::string&, const std::string&,
                           bool) {
  return Telemetry();
}

void Telemetry::track(std::string name) const { (void)tx_.send(msg::Track{{std::move(name), {}}}); }

void Telemetry::track_value(std::string name, double value) const {
  (void)tx_.send(msg::Track{{std::move(name), value}});
}

void Telemetry::set_analytics(bool on) const { (void)tx_.send(msg::SetEnabled{on}); }

void Telemetry::close() const {
  (void)tx_.send(msg::Close{});
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
}

}  // namespace telemetry
