// The language-model worker's handle as the shared state holds it: the slot for the sender of
// its command channel (behind `mu`) and its running flag (atomic, read without a lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "platform/channel.hpp"

namespace llm {

namespace cmd {
struct Translate {
  uint64_t id;
  std::string text;
  std::optional<std::string> from;
  std::string lang;
  std::optional<std::string> context;
};
struct Explain {
  uint64_t id;
  std::string text;
  std::optional<std::string> context;
  std::optional<std::string> translation;
  std::optional<std::string> lang;
};
struct Summarize {
  uint64_t id;
  std::string text;
};
struct Unload {};
}  // namespace cmd
using Cmd = std::variant<cmd::Translate, cmd::Explain, cmd::Summarize, cmd::Unload>;

struct Handle {
  std::mutex mu;  // guards `tx`
  std::optional<chan::Sender<Cmd>> tx;
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);

  // Unload never starts a worker: it reaches a running one, or drops a stale sender.
  void unload() {
    std::lock_guard lk(mu);
    if (tx && !tx->send(cmd::Unload{})) tx.reset();
  }
};

}  // namespace llm
