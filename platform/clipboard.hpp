// The desktop clipboard's plain text, as text injection pastes through it. Calls come from any
// thread (the speech worker's, in practice); an implementation does the work where its toolkit
// needs it (GTK: on the main thread) and bounds every wait, so a busy main thread costs a paste,
// never a hang.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/result.hpp"

namespace platform {

// Text the application has put on the clipboard: how many requests it has served and whether it
// still owns the clipboard (another application may take it at any moment). Shared between the
// toolkit's callbacks and the offering thread; `mu_` is a leaf.
class ClipboardOffer {
 public:
  explicit ClipboardOffer(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }

  // Toolkit side: a request was answered with the text; the clipboard went to another owner.
  void note_served() {
    {
      std::lock_guard lk(mu_);
      ++served_;
    }
    cv_.notify_all();
  }
  void note_lost() {
    {
      std::lock_guard lk(mu_);
      owned_ = false;
    }
    cv_.notify_all();
  }

  uint64_t served() const {
    std::lock_guard lk(mu_);
    return served_;
  }
  bool owned() const {
    std::lock_guard lk(mu_);
    return owned_;
  }
  // True once more than `count` requests were served, false after `timeout` without.
  bool wait_served(uint64_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return served_ > count; });
  }

 private:
  const std::string text_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t served_ = 0;
  bool owned_ = true;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's current plain text; none when it holds none or gives no answer in time.
  virtual std::optional<std::string> read_text(std::chrono::milliseconds timeout) = 0;
  // Puts `text` on the clipboard (the application becomes its owner).
  virtual Result<std::shared_ptr<ClipboardOffer>> offer_text(std::string text) = 0;
};

}  // namespace platform
