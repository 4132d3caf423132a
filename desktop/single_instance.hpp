// One running instance per user: an exclusive flock on "instance.lock" and a Unix socket
// "instance.sock" beside it, in $XDG_RUNTIME_DIR/com.brookvale.stt (else the application folder);
// a socket path too long for a socket address becomes an abstract socket name derived from it.
//
// The first launch holds the lock for its whole life (a restart hands the descriptor to the new
// process, so the lock is never free in between) and answers second launches on the socket; a
// second launch sends its arguments, working folder and startup id and ends. Runs before GTK: the
// listener is a thread of its own that hands each launch to a callback and answers once that
// callback has returned. The `Instance` owns its descriptors; they close with the process, or the
// socket earlier through `release_socket` (the exit paths, so a restarted process can bind it).
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace desktop {

struct Launch {
  std::vector<std::string> args;
  std::string cwd;
  std::string startup_id;  // DESKTOP_STARTUP_ID of the second launch, or empty
};

// The environment variable through which a restarted process receives the lock's descriptor.
inline constexpr const char* kLockFdVar = "MURMURLINE_INSTANCE_LOCK_FD";
inline constexpr size_t kMaxLaunchBytes = 64 * 1024;

class Instance {
 public:
  Instance() = default;
  Instance(Instance&&) = default;
  Instance& operator=(Instance&&) = default;
  // Stops the listener (the program's instance lives as long as the process; tests end theirs).
  ~Instance();
  // The lock's descriptor (kept open across a restart).
  int lock_fd() const { return lock_.get(); }
  // Starts answering second launches: `on_launch` runs on the listener thread (it may wait for
  // the main thread); the second launch gets its answer when it returns. Peers of another user
  // are ignored. The listener thread works on a descriptor of its own, so a number this
  // instance closes is never one it still waits on.
  void listen(std::function<void(const Launch&)> on_launch);
  // Stops answering and lets go of the socket's name before returning (an abstract name is free
  // only once no descriptor of it is left, the listener's included), so that a process started
  // next can bind it. The lock stays held. Any thread; the listener may be busy with a launch
  // (its callback may wait for the caller's thread): it is never waited for then.
  void release_socket();

  // What the listener thread shares with the instance. `mu` (a leaf) guards `fd`: the listener's
  // own descriptor of the socket (-1 before `listen` and once the listener has closed it), so
  // that `release_socket` never touches a number the listener has given back.
  struct Listener {
    ~Listener();
    std::atomic<bool> stopped{false};
    // Inside `accept`, where the kernel holds the socket open whatever becomes of the descriptor.
    std::atomic<bool> in_accept{false};
    std::mutex mu;
    int fd = -1;
  };

  platform::files::Fd lock_;
  platform::files::Fd socket_;
  std::filesystem::path socket_path_;
  // Stopped when the instance ends: the listener then stops without a word.
  std::shared_ptr<Listener> listener_ = std::make_shared<Listener>();
};

struct Forwarded {
  int exit_code;  // 0 answered, 1 not answered in time
};

// Where the lock and socket live.
Result<std::filesystem::path> instance_dir(const std::filesystem::path& fallback);

// Takes the lock (or the one inherited through kLockFdVar) and binds the socket, or, when another
// process holds the lock, forwards `launch` to it and waits up to `timeout` for its answer.
Result<std::variant<Instance, Forwarded>> acquire(
    const std::filesystem::path& dir, const Launch& launch,
    std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The launch's wire form and its reader (one JSON object; bounded by the caller).
std::string encode(const Launch& launch);
Result<Launch> decode(std::string_view text);

}  // namespace desktop
