#include "telemetry/worker.hpp"

#include "config/app_config.hpp"
#include "platform/files.hpp"
#include "telemetry/api_base.hpp"
#include "telemetry/crash.hpp"
#include "telemetry/queue.hpp"

namespace telemetry {
namespace files = platform::files;
namespace {

// A queue file is at most 500 short lines; anything far bigger is not ours.
constexpr size_t kMaxQueueFileBytes = 4 * 1024 * 1024;
// Batches go out once this many events wait.
constexpr size_t kBatchSize = 20;

using Clock = std::chrono::steady_clock;

}  // namespace

Sender::Sender(const std::filesystem::path& dir, std::string app, std::string version_,
               bool enabled_, const Options& options)
    : endpoint(api_base() + "/api/telemetry"),
      version(std::move(version_)),
      install_id(settle_install_id(dir)),
      os(config::kPlatform),
      queue_file(dir / kQueueFile),
      crash_file(dir / kCrashFile),
      client(options.request_timeout),
      app_id(std::move(app)),
      enabled(enabled_) {}

void Sender::flush() {
  if (queue.empty() || !enabled || !ENABLED.load(std::memory_order_relaxed)) return;
  auto status = client.post_json(endpoint, batch_body(app_id, version, install_id, os, queue));
  if (status && *status >= 200 && *status <= 299) {
    queue.clear();
    return;
  }
  keep_newest(queue);
}

void run(chan::Receiver<Msg> rx, std::filesystem::path dir, std::string app, std::string version,
         bool enabled, Options options) {
  auto now = options.clock ? options.clock : [] { return Clock::now(); };
  Sender s(dir, std::move(app), std::move(version), enabled, options);
  s.started_at = now();

  if (s.enabled) {
    auto file = files::read_whole(s.queue_file, kMaxQueueFileBytes);
    if (file) {
      s.queue = parse_queue_text(*file);
      keep_newest(s.queue);
    }
    upload_pending_crash(dir, s.client, s.app_id, s.version, s.install_id, s.os);
  }
  files::remove_quietly(s.queue_file);

  auto last_flush = now();
  auto flush = [&] {
    s.flush();
    last_flush = now();
  };
  auto step_done = [&] {
    if (options.after_step) options.after_step();
  };
  for (;;) {
    step_done();
    auto m = rx.recv_for(options.poll);
    if (m) {
      if (auto* t = std::get_if<msg::Track>(&*m)) {
        if (s.enabled) {
          s.queue.push_back(std::move(t->event));
          keep_newest(s.queue);
          if (s.queue.size() >= kBatchSize) {
            flush();
            continue;
          }
        }
      } else if (auto* e = std::get_if<msg::SetEnabled>(&*m)) {
        s.enabled = e->on;
        if (!s.enabled) {
          s.queue.clear();
          files::remove_quietly(s.queue_file);
          files::remove_quietly(s.crash_file);
        }
      } else {
        break;  // Close
      }
    } else if (m.error() == chan::RecvError::Disconnected) {
      break;
    }
    if (s.queue.size() >= kBatchSize ||
        (!s.queue.empty() && now() - last_flush >= options.flush_after))
      flush();
  }

  // Shutdown: nothing is recorded, sent or written once analytics is off.
  if (!s.enabled || !ENABLED.load(std::memory_order_relaxed)) return;
  s.queue.push_back(Event{"app_close", millis_between(s.started_at, now())});
  keep_newest(s.queue);
  s.flush();
  if (!s.queue.empty())
    files::write_whole(s.queue_file, queue_text(s.queue),
                       {.mode = 0666, .temp = files::TempName::PerThread});
}

}  // namespace telemetry
