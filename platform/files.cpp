#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "platform/os_error.hpp"

namespace platform::files {

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset(other.fd_);
    other.fd_ = -1;
  }
  return *this;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int Fd::close() {
  int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return errno;
  return 0;
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

namespace {

std::filesystem::path temp_beside(const std::filesystem::path& path, TempName naming) {
  static std::atomic<unsigned long> counter{0};
  std::filesystem::path p = path;
  if (naming == TempName::PerThread)
    p += fmt::format(".tmp.{}.{}", ::getpid(), ::gettid());
  else
    p += fmt::format(".tmp-{}-{}", static_cast<long>(::getpid()), ++counter);
  return p;
}

}  // namespace

Status write_whole(const std::filesystem::path& path, std::string_view content,
                   const WriteOptions& options) {
  const std::filesystem::path tmp = temp_beside(path, options.temp);
  const int reuse = options.temp == TempName::PerThread ? O_TRUNC : O_EXCL;
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | reuse, options.mode));
  if (!fd) return fail(os_error(errno));
  int err = write_all(fd.get(), content);
  if (err == 0 && options.sync && ::fsync(fd.get()) != 0) err = errno;
  if (int closed = fd.close(); err == 0) err = closed;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err == 0) return {};
  ::unlink(tmp.c_str());
  return fail(os_error(err));
}

std::expected<std::string, int> read_whole(const std::filesystem::path& path, size_t max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max_bytes) return std::unexpected(EFBIG);
  }
  return out;
}

std::optional<std::string> refuse_nul(std::string_view text, std::string_view what) {
  if (text.find('\0') == std::string_view::npos) return std::nullopt;
  return fmt::format("{} contains an interior NUL byte", what);
}

Result<Fd> open_regular(const std::filesystem::path& path) {
  // O_NONBLOCK makes the open itself return at once on a FIFO without a writer; the type test
  // then refuses it before anything reads from it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return fail(os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return fail(os_error(errno));
  return fd;
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace platform::files
