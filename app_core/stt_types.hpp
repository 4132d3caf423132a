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

namespace cmd {
struct Start {
  chan::Receiver<Chunk> audio;
  std::optional<std::string> lang;
  std::optional<std::filesystem::path> diar_model;
  std::optional<words::Corrector> corrector;
  std::optional<Mode> mode;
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
