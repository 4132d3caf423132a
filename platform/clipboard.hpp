// The desktop clipboard's plain text, as text injection pastes through it. Calls come from any
// thread (the speech worker's, in practice); an implementation does the work where its toolkit
// needs it (GTK: on the main thread) and bounds every wait, so a busy main thread costs a paste,
// never a hang.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace platform {

// Text the application has put on the clipboard: the requests it has served (with who asked,
// where the toolkit can tell) and whether it still owns the clipboard (another application may
// take it at any moment). Shared between the toolkit's callbacks and the offering thread; `mu_` is
// a leaf.
class ClipboardOffer {
 public:
  explicit ClipboardOffer(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }

  // Toolkit side: a request was answered with the text (`requestor`: the window that asked, 0
  // when unknown; a request from this process itself gives a window of its own connection); the
  // clipboard went to another owner.
  void note_served(uint64_t requestor = 0) {
    {
      std::lock_guard lk(mu_);
      ++served_;
      requestors_.push_back(requestor);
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
  // The requestors of the requests served after the first `count`, in order.
  std::vector<uint64_t> requestors_after(uint64_t count) const {
    std::lock_guard lk(mu_);
    if (count >= requestors_.size()) return {};
    return {requestors_.begin() + static_cast<std::ptrdiff_t>(count), requestors_.end()};
  }
  // True once a request after the first `count` came from a requestor `accept` takes, false
  // after `timeout` without.
  template <class Accept>
  bool wait_served_by(uint64_t count, Accept accept, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      for (size_t i = count; i < requestors_.size(); ++i)
        if (accept(requestors_[i])) return true;
      return false;
    });
  }

 private:
  const std::string text_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t served_ = 0;
  std::vector<uint64_t> requestors_;  // one per request served, in order
  bool owned_ = true;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's current plain text (none when it holds none), or an error when no answer
  // came within `timeout`: then nothing is known about the user's text.
  virtual Result<std::optional<std::string>> read_text(std::chrono::milliseconds timeout) = 0;
  // Puts `text` on the clipboard (the application becomes its owner). An error means it was not
  // and will not be put there. `put_back`: the user's text that `restore_text` is to put back
  // after the paste (none: nothing to put back); should the application exit before that, it is
  // put back first, so that what a clipboard manager keeps is the user's text, not the paste's.
  virtual Result<std::shared_ptr<ClipboardOffer>> offer_text(
      std::string text, std::optional<std::string> put_back) = 0;
  // Puts `text` back on the clipboard as soon as the toolkit can, whatever the wait, provided
  // `current` still owns it then (a text another application put there since is kept). Returns
  // at once.
  virtual void restore_text(std::shared_ptr<ClipboardOffer> current, std::string text) = 0;
};

}  // namespace platform
