// The running capture as the shared state keeps it: the stop flag and the capture thread.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

namespace audio {

struct Capture {
  std::shared_ptr<std::atomic<bool>> stop;
  std::thread thread;
};

}  // namespace audio
