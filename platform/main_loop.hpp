// A task queue run by one thread (the "main thread" of shells without a GUI toolkit loop).
// `post` may be called from any thread; `run` executes tasks in order until `quit`.
#pragma once

#include <functional>

#include "platform/channel.hpp"

namespace platform {

class MainLoop {
 public:
  MainLoop();
  void post(std::function<void()> fn);
  // Runs posted tasks on the calling thread until `quit` is called (or every task ran and the
  // loop was told to quit). Tasks posted after quit are dropped.
  void run();
  void quit();

 private:
  chan::Sender<std::function<void()>> tx_;
  chan::Receiver<std::function<void()>> rx_;
};

}  // namespace platform
