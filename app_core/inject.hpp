// Text injection: dictated text typed, or pasted through the clipboard, into the focused window.
//
// The live session creates one injector per dictation session, on the speech worker thread, and
// owns it (it is used from that thread only). How injectors are made is a process-wide factory:
// the desktop shell installs the X11 one at start; tests install a recording one. Without a
// factory there is no way to simulate input, which fails as an untrusted process does.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_handle.hpp"
#include "platform/result.hpp"

namespace inject {

class Injector {
 public:
  virtual ~Injector() = default;
  // Typing mode types the text now; paste mode appends it to the paste buffer.
  virtual Status push(std::string_view text) = 0;
  // End of an utterance: paste mode pastes the buffer; typing mode does nothing.
  virtual Status boundary() = 0;
  // End of the session: whatever an injector held back (while the hot key was down) goes out.
  virtual Status finish() { return {}; }
};

using Factory = std::function<Result<std::unique_ptr<Injector>>(bool paste)>;

// Installs the factory that `make` uses (empty: none).
void set_factory(Factory factory);
// Injector::new: an injector in paste or typing mode, or the reason none can be made.
Result<std::unique_ptr<Injector>> make(bool paste);

// An injector for tests: records every call; `fail_push` / `fail_boundary` make calls fail.
struct Recorded {
  std::mutex mu;
  std::vector<std::string> calls;  // "push:<text>", "boundary", "finish"
  bool paste = false;
  bool fail_push = false;
  bool fail_boundary = false;
  std::vector<std::string> snapshot() {
    std::lock_guard lk(mu);
    return calls;
  }
};
class RecordingInjector : public Injector {
 public:
  explicit RecordingInjector(std::shared_ptr<Recorded> rec) : rec_(std::move(rec)) {}
  Status push(std::string_view text) override;
  Status boundary() override;
  Status finish() override;

 private:
  std::shared_ptr<Recorded> rec_;
};
// A factory whose injectors all record into `rec` (its `paste` is set by each `make`).
Factory recording_factory(std::shared_ptr<Recorded> rec);

}  // namespace inject

namespace stt {
// Reports the first injection failure of a session as "inject:error"; later ones are dropped.
void warn_inject_failed(platform::AppHandle& app, bool& warned, const std::string& message);
}  // namespace stt
