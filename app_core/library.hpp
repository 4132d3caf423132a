// The transcript library: a lock around an optional SQLite connection, opened by the first
// library command (or the start-up retention step) and held for the whole of each command.
#pragma once

#include <mutex>

namespace library {

struct Library {
  std::mutex mu;
};

}  // namespace library
