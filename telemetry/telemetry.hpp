// Anonymous usage events and crash reports.
//
// `Telemetry` is the sending side of the telemetry thread's channel: copyable, usable from any
// thread without a lock, and it never blocks on I/O (except `close`, which waits on purpose so
// the thread can record "app_close", send and write its queue file). The detached thread named
// "telemetry" owns the event queue, the HTTP client and the files "telemetry-id" and
// "telemetry-queue.jsonl", and reads "crash-pending.json" only while it starts; the crash hook
// (crash.hpp) writes that file on whichever thread panics. Nobody frees the thread: the process
// ends with `_exit` after `close`, so the thread may still be inside a request at that moment.
//
// `ENABLED` and `CRASH_DIR` are the two values shared with the crash hook; both are lock-free.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

// Whether the crash hook may write a report. Written by `start` and `set_analytics` (before the
// worker sees the matching message, so a flush already queued behind the switch sees it too).
inline std::atomic<bool> ENABLED{false};

// The crash file's folder: set by the first `start` of the process and never changed, so the
// hook can read it from any thread without a lock.
class CrashDir {
 public:
  void set_once(const std::filesystem::path& dir) {
    std::call_once(once_, [&] {
      dir_ = dir;
      set_.store(true, std::memory_order_release);
    });
  }
  const std::filesystem::path* get() const {
    return set_.load(std::memory_order_acquire) ? &dir_ : nullptr;
  }

 private:
  std::once_flag once_;
  std::atomic<bool> set_{false};
  std::filesystem::path dir_;
};
inline CrashDir CRASH_DIR;

// The worker's timings. The defaults are the product's; tests shorten them and bring their own
// clock so that nothing waits in real time.
struct Options {
  // Longest wait for a message before the worker looks at the clock again.
  std::chrono::milliseconds poll{5000};
  // A batch smaller than 20 goes out once this long has passed since the last attempt.
  std::chrono::milliseconds flush_after{30000};
  // Total time allowed for one request.
  std::chrono::milliseconds request_timeout{10000};
  // How long `close` lets the worker record "app_close", send and write its queue.
  std::chrono::milliseconds close_wait{400};
  // Monotonic time for durations and the batch interval; empty means the steady clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Called on the worker thread once it has started (just before its first wait) and after
  // every pass of its loop, so a test can move its clock in step with the worker.
  std::function<void()> after_step;
};

class Telemetry {
 public:
  Telemetry() = default;

  // Records `dir` as the crash folder (first call only), stores the analytics choice in
  // `ENABLED`, installs the crash hook (once per process) and starts the detached "telemetry"
  // thread. An empty `dir` means the working directory. Never fails: if the thread cannot start,
  // later messages are dropped.
  static Telemetry start(const std::filesystem::path& dir, const std::string& app,
                         const std::string& version, bool analytics);
  // The same with other timings. With `worker` the thread is handed to the caller, joinable,
  // instead of being detached.
  static Telemetry start(const std::filesystem::path& dir, const std::string& app,
                         const std::string& version, bool analytics, Options options,
                         std::thread* worker = nullptr);

  // A handle whose messages go to a channel of the caller's (tests read what is tracked).
  static Telemetry on_channel(chan::Sender<Msg> tx) {
    return Telemetry(std::move(tx), std::chrono::milliseconds(0));
  }

  // Queue a usage event; returns at once, and a worker that has ended is ignored.
  void track(std::string name) const;
  void track_value(std::string name, double value) const;
  // Stores the choice for the crash hook, then tells the worker (off empties the queue and
  // removes the queue and crash files).
  void set_analytics(bool on) const;
  // Tells the worker to shut down, then waits 400 ms on the calling thread.
  void close() const;

 private:
  Telemetry(chan::Sender<Msg> tx, std::chrono::milliseconds close_wait)
      : tx_(std::move(tx)), close_wait_(close_wait) {}
  chan::Sender<Msg> tx_;
  std::chrono::milliseconds close_wait_{400};
};

}  // namespace telemetry
