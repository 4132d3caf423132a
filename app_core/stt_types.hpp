// The speech worker's handle and messages, shared by every part that sends it work.
//
// `Worker::tx` may be used from any thread; `Worker::status` is shared with the worker thread
// behind its own mutex (a leaf lock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app_core/words.hpp"
#include "platform/channel.hpp"
#include "platform/json.hpp"

namespace stt {

using Chunk = std::vector<float>;

struct Status {
  std::string state = "loading";
  std::optional<std::string> message;
};

inline ojson to_json(const Status& s) {
  return ojson{{"state", s.state}, {"message", s.message ? ojson(*s.message) : ojson(nullptr)}};
}

struct SharedStatus {
  mutable std::mutex mu;
  Status value;
  Status get() const {
    std::lock_guard lk(mu);
    return value;
  }
};

// Dictation mode: none = listening, Typed / Pasted = dictation.
enum class Mode { Typed, Pasted };

// Why the speech worker stopped taking a session's audio before the audio ended (the engine
// refused a chunk, the session could not start, no engine is loaded). The worker writes it just
// before it drops the audio channel; the capture thread reads it once a chunk can no longer be
// sent, and session control ends the session with it. Shared by both; the mutex is a leaf.
class AudioRefusal {
 public:
  void set(std::string reason) {
    std::lock_guard lk(mu_);
    if (!reason_) reason_ = std::move(reason);
  }
  std::optional<std::string> get() const {
    std::lock_guard lk(mu_);
    return reason_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> reason_;
};

namespace cmd {
struct Start {
  chan::Receiver<Chunk> audio;
  std::optional<std::string> lang;
  std::optional<std::filesystem::path> diar_model;
  std::optional<words::Corrector> corrector;
  std::optional<Mode> mode;
  // Where the worker says why it gave up on `audio` early; none: nobody asks.
  std::shared_ptr<AudioRefusal> refusal = {};

  // Records why this session's audio is no longer taken (the worker then drops `audio`).
  void refuse(std::string reason) const {
    if (refusal) refusal->set(std::move(reason));
  }
};
struct File {
  std::filesystem::path path;
  std::optional<std::string> lang;
  std::optional<std::filesystem::path> diar_model;
  std::optional<words::Corrector> corrector;
  uint64_t id = 0;
};
struct Reload {
  std::filesystem::path engine_library;
  std::filesystem::path model;
};
}  // namespace cmd
using Cmd = std::variant<cmd::Start, cmd::File, cmd::Reload>;

struct Worker {
  chan::Sender<Cmd> tx;
  std::shared_ptr<SharedStatus> status = std::make_shared<SharedStatus>();
};

}  // namespace stt
