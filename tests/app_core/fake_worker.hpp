// The speech worker's side of sessions for tests of session control: records each command and
// reads a session's audio until its channel closes, as the real worker does. Its thread ends
// when every sender is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_core/stt_types.hpp"
#include "tests/support/patience.hpp"

namespace testing_support {

struct FakeWorker {
  struct Seen {
    std::string kind;  // "start" or "file"
    std::optional<std::string> lang;
    std::optional<stt::Mode> mode;
    bool corrector = false;
    uint64_t id = 0;
    std::string path;
    std::optional<std::string> diar_model;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Seen> seen;
  int sessions_ended = 0;
  size_t samples = 0;

  bool wait_ended(int n, std::chrono::milliseconds timeout = kPatience) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, timeout, [&] { return sessions_ended >= n; });
  }
  std::vector<Seen> commands() {
    std::lock_guard lk(mu);
    return seen;
  }
  bool wait_samples(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kPatience, [&] { return samples >= n; });
  }
  bool wait_commands(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kPatience, [&] { return seen.size() >= n; });
  }

  static std::optional<std::string> path_text(const std::optional<std::filesystem::path>& p) {
    if (!p) return std::nullopt;
    return p->string();
  }

  // Starts the thread; it ends when every sender is gone.
  static stt::Worker spawn(std::shared_ptr<FakeWorker> w) {
    auto [tx, rx] = chan::channel<stt::Cmd>();
    std::thread([w, rx = std::move(rx)]() mutable {
      while (auto cmd = rx.recv()) {
        if (auto* s = std::get_if<stt::cmd::Start>(&*cmd)) {
          {
            std::lock_guard lk(w->mu);
            w->seen.push_back({"start", s->lang, s->mode, s->corrector.has_value(), 0, "",
                               path_text(s->diar_model)});
          }
          while (auto chunk = s->audio.recv()) {
            {
              std::lock_guard lk(w->mu);
              w->samples += chunk->size();
            }
            w->cv.notify_all();
          }
          {
            std::lock_guard lk(w->mu);
            ++w->sessions_ended;
          }
          w->cv.notify_all();
        } else if (auto* f = std::get_if<stt::cmd::File>(&*cmd)) {
          {
            std::lock_guard lk(w->mu);
            w->seen.push_back({"file", f->lang, std::nullopt, f->corrector.has_value(), f->id,
                               f->path.string(), path_text(f->diar_model)});
          }
          w->cv.notify_all();
        }
      }
    }).detach();
    stt::Worker worker;
    worker.tx = std::move(tx);
    return worker;
  }
};

}  // namespace testing_support
