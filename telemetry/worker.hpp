// The telemetry thread's body. `run` owns `Sender` (the queue, the HTTP client, the identity) and
// the files "telemetry-id" and "telemetry-queue.jsonl" for as long as it runs; nothing else
// touches them. It returns after `Close` or when every handle is gone.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <string>

#include "platform/channel.hpp"
#include "telemetry/telemetry.hpp"
#include "telemetry/upload.hpp"

namespace telemetry {

class Sender {
 public:
  Sender(const std::filesystem::path& dir, std::string app, std::string version, bool enabled,
         const Options& options);

  // Sends the whole queue as one batch; emptied on a 2xx answer, else cut to the newest 500.
  // Sends nothing while sending is off, including when analytics was switched off after these
  // events were queued but before the worker saw the switch.
  void flush();

  std::string endpoint;
  std::string version;
  std::string install_id;
  std::string os;
  std::deque<Event> queue;
  std::filesystem::path queue_file;
  std::filesystem::path crash_file;
  std::chrono::steady_clock::time_point started_at;
  HttpClient client;
  std::string app_id;
  bool enabled;
};

void run(chan::Receiver<Msg> rx, std::filesystem::path dir, std::string app, std::string version,
         bool enabled, Options options);

}  // namespace telemetry
