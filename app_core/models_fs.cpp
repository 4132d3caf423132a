#include "app_core/models_fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace models::fsx {

std::string os_error(int err) { return std::error_code(err, std::system_category()).message(); }
std::string os_error(const std::error_code& ec) { return ec.message(); }

std::filesystem::path temp_beside(const std::filesystem::path& path) {
  static std::atomic<unsigned long> counter{0};
  std::filesystem::path p = path;
  p += fmt::format(".tmp-{}-{}", static_cast<long>(getpid()), ++counter);
  return p;
}

namespace {

Status write_all(int fd, std::string_view content) {
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Status write_whole(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  std::filesystem::path tmp = temp_beside(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail(os_error(errno));
  Status st = write_all(fd, content);
  if (st && ::fsync(fd) != 0) st = fail(os_error(errno));
  if (::close(fd) != 0 && st) st = fail(os_error(errno));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = fail(os_error(errno));
  if (!st) ::unlink(tmp.c_str());
  return st;
}

Result<std::string> read_whole(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(os_error(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace models::fsx
