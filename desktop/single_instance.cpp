#include "desktop/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "config/app_config.hpp"
#include "platform/os_error.hpp"
#include "platform/panic.hpp"

namespace fs = std::filesystem;

namespace desktop {

namespace {

using platform::files::Fd;

struct Address {
  sockaddr_un un{};
  socklen_t size = 0;
  bool abstract = false;
};

// 64-bit FNV-1a: a name that stays the same from one build of the program to the next.
uint64_t fnv1a(std::string_view text) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// The socket file beside the lock when its path fits `sun_path`. A longer one (a deep HOME and no
// XDG_RUNTIME_DIR) becomes an abstract name made of the user and a hash of that path: every
// launch that would have used the path finds the same name, and nothing is left on disk. Either
// way each end checks who the other is (SO_PEERCRED), since an abstract name has no file mode.
Address address(const fs::path& path) {
  Address a;
  a.un.sun_family = AF_UNIX;
  if (path.native().size() < sizeof a.un.sun_path) {
    std::memcpy(a.un.sun_path, path.c_str(), path.native().size() + 1);
    a.size = sizeof a.un;
    return a;
  }
  const std::string name =
      fmt::format("{}/{}/{:016x}", config::kIdentifier, ::getuid(), fnv1a(path.native()));
  a.abstract = true;
  a.un.sun_path[0] = '\0';
  std::memcpy(a.un.sun_path + 1, name.data(), name.size());
  a.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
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
  const Address addr = address(sock);
  const std::string msg = encode(launch) + "\n";
  // The first instance may hold the lock without having bound its socket yet: retry until the
  // deadline.
  for (;;) {
    Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) return fail(platform::os_error(errno));
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr.un), addr.size) == 0) {
      // Our arguments and working folder go to our own user's instance only.
      if (!peer_is_us(s.get()))
        return fail("the instance socket is held by a process of another user");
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
  const Address addr = address(inst.socket_path_);
  // We hold the lock: whatever socket file is there is a dead instance's.
  if (!addr.abstract) ::unlink(inst.socket_path_.c_str());
  inst.socket_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!inst.socket_) return fail(platform::os_error(errno));
  if (::bind(inst.socket_.get(), reinterpret_cast<const sockaddr*>(&addr.un), addr.size) != 0) {
    if (addr.abstract && errno == EADDRINUSE)
      return fail("the instance socket's name is taken by another process");
    return fail(platform::os_error(errno));
  }
  if (::listen(inst.socket_.get(), 8) != 0) return fail(platform::os_error(errno));
  if (!addr.abstract) ::chmod(inst.socket_path_.c_str(), 0600);
  return std::variant<Instance, Forwarded>(std::move(inst));
}

Instance::Listener::~Listener() {
  if (fd >= 0) ::close(fd);
}

Instance::~Instance() {
  if (!listener_) return;  // moved from
  listener_->stopped.store(true);
  // Wakes the listener's accept (it fails with EINVAL from now on).
  if (socket_) ::shutdown(socket_.get(), SHUT_RDWR);
}

void Instance::release_socket() {
  if (!listener_) return;
  listener_->stopped.store(true);
  if (!socket_) return;
  // Ends an accept under way and refuses launches that come now; they retry until the next
  // process has bound the name.
  ::shutdown(socket_.get(), SHUT_RDWR);
  socket_.reset();
  {
    // The listener's descriptor becomes /dev/null in one step: the socket loses its last
    // descriptor, and the number stays taken until the listener closes it itself.
    std::lock_guard lk(listener_->mu);
    if (listener_->fd >= 0) {
      Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (null) ::dup3(null.get(), listener_->fd, O_CLOEXEC);
    }
  }
  // An accept that began before the shutdown still holds the socket until it returns, which the
  // shutdown makes it do at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (listener_->in_accept.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Instance::listen(std::function<void(const Launch&)> on_launch) {
  const int fd = ::fcntl(socket_.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    fmt::print(stderr, "[instance] second launches are not answered: {}\n",
               platform::os_error(errno));
    return;
  }
  {
    std::lock_guard lk(listener_->mu);
    listener_->fd = fd;
  }
  rt::spawn("instance", [l = listener_, fd, on_launch = std::move(on_launch)] {
    struct CloseAtEnd {
      Listener& l;
      ~CloseAtEnd() {
        std::lock_guard lk(l.mu);
        if (l.fd >= 0) ::close(std::exchange(l.fd, -1));
      }
    } close_at_end{*l};
    for (;;) {
      l->in_accept.store(true);
      Fd c(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
      const int err = errno;
      l->in_accept.store(false);
      if (!c) {
        if (l->stopped.load()) return;
        // Out of descriptors or memory for a moment (EMFILE, ENFILE, ENOBUFS, ENOMEM) or a peer
        // that gave up: the socket is still good, and every later launch depends on it. The
        // waiting connection stays readable, so a short pause keeps this from spinning.
        if (err == EBADF || err == EINVAL || err == ENOTSOCK) {
          fmt::print(stderr, "[instance] second launches are no longer answered: {}\n",
                     platform::os_error(err));
          return;
        }
        if (err != EINTR && err != ECONNABORTED)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      // Only launches of our own user may show our windows.
      if (!peer_is_us(c.get())) continue;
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
