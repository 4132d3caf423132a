// How long a test waits for something outside its own thread: an X server, a WebKit process, a
// sound server, a child process, an HTTP peer, a worker thread or a timer.
//
// A wait on a condition returns as soon as the condition holds, so a generous deadline costs a
// passing test nothing; it only has to cover a sanitizer build at -j$(nproc) on a busy machine,
// which can be tens of times slower than a plain build on an idle one. A check that something
// does NOT happen keeps a short window of its own and says so where it stands.
#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

inline constexpr std::chrono::seconds kPatience{60};

// Polls `done` until it holds or `patience` runs out; says whether it held. For conditions that
// nothing signals (a file that appears, a peer that starts answering).
template <class Done>
bool poll_until(Done done, std::chrono::milliseconds patience = kPatience) {
  const auto end = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace testing_support
