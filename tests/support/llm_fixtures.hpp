// Paths of the language-model fixtures the build makes (tests/llm_engine/fixtures.cmake).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace llm_fixtures {

inline std::filesystem::path build_dir() { return MM_BINARY_DIR; }
inline std::filesystem::path engine_dir() { return build_dir() / "llm-engine"; }
inline std::filesystem::path stub_dir(const std::string& variant) {
  return build_dir() / "llm-stubs" / variant;
}
inline std::filesystem::path model(const std::string& name) {
  return build_dir() / "test-models" / "llm" / (name + ".gguf");
}

// ggml starts a debugger on abort unless told not to; set before any engine is loaded.
inline const bool kNoBacktrace = [] {
  setenv("GGML_NO_BACKTRACE", "1", 1);
  return true;
}();

// For a test that hands a FIFO to code that must refuse it: should that code open it and wait for
// a writer after all, this opens the writing end after a generous deadline and closes it again,
// so the reader wakes at end of file and the test fails on `fired` instead of hanging.
class FifoWatchdog {
 public:
  explicit FifoWatchdog(std::filesystem::path fifo,
                        std::chrono::seconds after = std::chrono::seconds(60))
      : thread_([this, fifo = std::move(fifo), after] {
          std::unique_lock lk(mu_);
          if (cv_.wait_for(lk, after, [this] { return done_; })) return;
          fired_ = true;
          int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd >= 0) ::close(fd);
        }) {}
  ~FifoWatchdog() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool fired() {
    std::lock_guard lk(mu_);
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace llm_fixtures

// ThreadSanitizer reports races inside the uninstrumented CPU back end: real-engine tests skip.
#if defined(__SANITIZE_THREAD__)
#define SKIP_REAL_ENGINE_UNDER_TSAN() \
  GTEST_SKIP() << "the engine's CPU back end is not instrumented"
#else
#define SKIP_REAL_ENGINE_UNDER_TSAN() (void)0
#endif
