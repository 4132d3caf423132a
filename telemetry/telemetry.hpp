// Anonymous usage events and crash reports.
//
// `Telemetry` is the sending side of the telemetry thread's channel: copyable, usable from any
// thread without a lock, and it never blocks on I/O (except `close`, which waits 400 ms on
// purpose). The thread named "telemetry" owns the queue and its files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "platform/channel.hpp"

namespace telemetry {

struct Event {
  std::string e;
  std::optional<double> d;
};

namespace msg {
struct Track {
  Event event;
};
struct SetEnabled {
  bool on;
};
struct Close {};
}  // namespace msg
using Msg = std::variant<msg::Track, msg::SetEnabled, msg::Close>;

class Telemetry {
 public:
  Telemetry() = default;
  // Starts the telemetry thread (and installs the crash hook once per process).
  static Telemetry start(const std::filesystem::path& dir, const std::string& app,
                         const std::string& version, bool analytics);

  void track(std::string name) const;
  void track_value(std::string name, double value) const;
  void set_analytics(bool on) const;
  void close() const;

 private:
  explicit Telemetry(chan::Sender<Msg> tx) : tx_(std::move(tx)) {}
  chan::Sender<Msg> tx_;
};

}  // namespace telemetry
