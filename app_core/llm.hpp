// The language-model worker's handle as the shared state holds it: the slot for the sender of
// its command channel (behind `mu`) and its running flag (atomic, read without a lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/channel.hpp"

namespace platform {
class AppHandle;
}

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

// Where the language models and their engine live (forming paths only; nothing is created).
namespace llm {
// <application folder>/llm; none when the folder cannot be resolved.
std::optional<std::filesystem::path> llm_dir(const platform::AppHandle& app);
// The llama.cpp library folder: "LLM_DIR" as set, else llm_dir()/bin when it holds the llama
// library, else the developer folders (developer builds only); none otherwise.
std::optional<std::filesystem::path> engine_dir(const platform::AppHandle& app);
}  // namespace llm

namespace llm_rs {
// `dir`/lib<name>.so, else `dir`/lib<name>.so.0, when something exists there.
std::optional<std::filesystem::path> find_lib(const std::filesystem::path& dir,
                                              std::string_view name);
}  // namespace llm_rs
