// Whole-file reads and writes and the descriptor handling under them. A whole-file write goes to
// a temporary name beside the target and is renamed over it, so a reader sees the old file, the
// new file, or none, never a torn one. Pure functions, any thread; an `Fd` belongs to whoever
// holds it and closes its descriptor when dropped.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace platform::files {

// An owned file descriptor (-1 for none).
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes the descriptor held (if any) and takes `fd`.
  void reset(int fd = -1);
  // Closes now so the caller can see the outcome (a delayed write error shows up here): 0, or
  // the errno of the failed close. Holding nothing counts as closed.
  int close();

 private:
  int fd_ = -1;
};

// Writes all of `data`, going on after interruptions: 0, or the errno of the failed write.
int write_all(int fd, std::string_view data);

// How the temporary file beside the target is named (and so how it is opened).
enum class TempName {
  // "<target>.tmp-<pid>-<n>" with a new n on every call, so it is created exclusively.
  PerCall,
  // "<target>.tmp.<pid>.<tid>": every write of one thread reuses its name, so a file an earlier
  // write left behind is truncated and reused rather than refused.
  PerThread,
};

struct WriteOptions {
  mode_t mode = 0666;  // before the process's file-creation mask
  bool sync = false;   // fsync before the rename, so the new content is on disk first
  TempName temp = TempName::PerCall;
};

// Writes `content` as the whole new file at `path`; fails with the OS error text (`os_error`)
// and leaves no temporary file behind. Links at the temporary name are never followed.
Status write_whole(const std::filesystem::path& path, std::string_view content,
                   const WriteOptions& options = {});

// The whole file when it holds at most `max_bytes`; otherwise the errno of the failing call, or
// EFBIG when the file holds more.
std::expected<std::string, int> read_whole(const std::filesystem::path& path,
                                           size_t max_bytes = SIZE_MAX);

// The one rule for text handed on as a C string (a path, a language code): a NUL inside it would
// end it early and the rest would be silently dropped, so such text is refused whole. The
// refusal for text holding a NUL is "{what} contains an interior NUL byte"; none otherwise.
std::optional<std::string> refuse_nul(std::string_view text, std::string_view what);

// Opens an existing file for reading without ever waiting on it: a FIFO, socket or device is
// refused instead of blocking until a writer appears. The error is the OS text (`os_error`) or
// "not a regular file". The descriptor is blocking again when returned.
Result<Fd> open_regular(const std::filesystem::path& path);

// Removes a file if it is there; failures are ignored.
void remove_quietly(const std::filesystem::path& path);

}  // namespace platform::files
