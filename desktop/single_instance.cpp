#include "desktop/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "config/app_config.hpp"
#include "platform/os_error.hpp"
#include "platform/panic.hpp"

namespace fs = std::filesystem;

namespace desktop {

namespace {

using platform::files::Fd;

Result<sockaddr_un> address(const fs::path& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof a.sun_path)
    return fail("the instance socket path is too long");
  std::memcpy(a.sun_path, path.c_str(), path.native().size() + 1);
  return a;
}

// Waits until `fd` is readable or `deadline` passes; false on time-out.
bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// Reads until end of input, `limit` bytes or `deadline`; none when the peer is too slow or sends
// too much.
std::optional<std::string> read_bounded(int fd, size_t limit,
                                        std::chrono::steady_clock::time_point deadline) {
  std::string out;
  char buf[4096];
  for (;;) {
    if (!wait_readable(fd, deadline)) return std::nullopt;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) return std::nullopt;
    if (out.back() == '\n') return out;
  }
}

Result<Forwarded> forward(const fs::path& sock, const Launch& launch,
                          std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto addr = address(sock);
  if (!addr) return fail(addr.error());
  const std::string msg = encode(launch) + "\n";
  // The first instance may hold the lock without having bound its socket yet: retry until the
  // deadline.
  for (;;) {
    Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) return fail(platform::os_error(errno));
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      if (platform::files::write_all(s.get(), msg) != 0) return Forwarded{1};
      ::shutdown(s.get(), SHUT_WR);
      auto answer = read_bounded(s.get(), 64, deadline);
      return Forwarded{answer && answer->starts_with("ok") ? 0 : 1};
    }
    if (std::chrono::steady_clock::now() >= deadline) return Forwarded{1};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

std::string encode(const Launch& launch) {
  return dump_compact(
      ojson{{"args", launch.args}, {"cwd", launch.cwd}, {"startupId", launch.startup_id}});
}

Result<Launch> decode(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("args") || !j["args"].is_array()) return fail("bad launch");
  Launch l;
  for (auto& a : j["args"]) {
    if (!a.is_string()) return fail("bad launch");
    l.args.push_back(a.get<std::string>());
  }
  if (j.contains("cwd") && j["cwd"].is_string()) l.cwd = j["cwd"].get<std::string>();
  if (j.contains("startupId") && j["startupId"].is_string())
    l.startup_id = j["startupId"].get<std::string>();
  return l;
}

Result<fs::path> instance_dir(const fs::path& fallback) {
  fs::path dir;
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt == '/')
    dir = fs::path(rt) / config::kIdentifier;
  else
    dir = fallback;
  if (dir.empty()) return fail("no folder for the instance lock");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(platform::os_error(ec));
  ::chmod(dir.c_str(), 0700);
  return dir;
}

Result<std::variant<Instance, Forwarded>> acquire(const fs::path& dir, const Launch& launch,
                                                  std::chrono::milliseconds timeout) {
  Instance inst;
  inst.socket_path_ = dir / "instance.sock";
  // A restarted process inherits the lock it already holds.
  if (const char* inherited = std::getenv(kLockFdVar)) {
    int fd = std::atoi(inherited);
    unsetenv(kLockFdVar);
    if (fd > 2 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      inst.lock_.reset(fd);
    }
  }
  if (!inst.lock_) {
    inst.lock_.reset(
        ::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!inst.lock_) return fail(platform::os_error(errno));
    if (::flock(inst.lock_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) return fail(platform::os_error(errno));
      auto f = forward(inst.socket_path_, launch, timeout);
      if (!f) return fail(f.error());
      return *f;
    }
  }
  // We hold the lock: whatever socket file is there is a dead instance's.
  ::unlink(inst.socket_path_.c_str());
  auto addr = address(inst.socket_path_);
  if (!addr) return fail(addr.error());
  inst.socket_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!inst.socket_) return fail(platform::os_error(errno));
  if (::bind(inst.socket_.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(inst.socket_.get(), 8) != 0)
    return fail(platform::os_error(errno));
  ::chmod(inst.socket_path_.c_str(), 0600);
  return std::variant<Instance, Forwarded>(std::move(inst));
}

void Instance::listen(std::function<void(const Launch&)> on_launch) {
  int sock = socket_.get();
  rt::spawn("instance", [sock, on_launch = std::move(on_launch)] {
    for (;;) {
      Fd c(::accept4(sock, nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      // Only launches of our own user may show our windows.
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(c.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
          cred.uid != ::getuid())
        continue;
      auto text = read_bounded(c.get(), kMaxLaunchBytes,
                               std::chrono::steady_clock::now() + std::chrono::seconds(2));
      if (!text) continue;
      auto launch = decode(*text);
      if (!launch) continue;
      on_launch(*launch);
      (void)platform::files::write_all(c.get(), "ok\n");
    }
  }).detach();
}

}  // namespace desktop
