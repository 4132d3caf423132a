// One instance per user: a second launch reaches the first and ends with its answer, a first
// that does not answer makes it end with 1 after the time-out, an inherited lock is kept, the
// launch message is bounded, peers that stall or send too much and a lack of descriptors do not
// stop the listener, and a folder too deep for a socket path still works.
#include "desktop/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>

#include "platform/files.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

using namespace std::chrono_literals;

namespace {

desktop::Launch launch_of(std::vector<std::string> args) {
  return {std::move(args), "/tmp", "sid-1"};
}

// A second launch runs in a child process: flock locks belong to open files, so a second lock
// taken in this process by another open would conflict the same way, but the child is the honest
// form. Returns the child's exit code.
int second_launch(const std::filesystem::path& dir, std::chrono::milliseconds timeout) {
  pid_t pid = fork();
  if (pid == 0) {
    auto r = desktop::acquire(dir, launch_of({"murmurline", "--hidden"}), timeout);
    if (!r) _exit(3);
    if (auto* f = std::get_if<desktop::Forwarded>(&*r)) _exit(f->exit_code);
    _exit(4);  // it took the lock itself
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SingleInstance, ASecondLaunchIsHandedToTheFirstAndEndsWithZero) {
  testing_support::TempDir tmp;
  auto first = desktop::acquire(tmp.path(), launch_of({"murmurline"}));
  ASSERT_TRUE(first) << first.error();
  auto& inst = std::get<desktop::Instance>(*first);
  std::promise<desktop::Launch> got;
  inst.listen([&](const desktop::Launch& l) { got.set_value(l); });

  EXPECT_EQ(second_launch(tmp.path(), 5s), 0);
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(1s), std::future_status::ready);
  desktop::Launch l = f.get();
  EXPECT_EQ(l.args, (std::vector<std::string>{"murmurline", "--hidden"}));
  EXPECT_EQ(l.cwd, "/tmp");
  EXPECT_EQ(l.startup_id, "sid-1");
}

TEST(SingleInstance, AFirstThatNeverAnswersMakesTheSecondEndWithOneAfterTheTimeOut) {
  testing_support::TempDir tmp;
  auto first = desktop::acquire(tmp.path(), launch_of({"murmurline"}));
  ASSERT_TRUE(first) << first.error();
  // Lock held and socket bound, but nobody listens (as a stopped first instance).
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(second_launch(tmp.path(), 500ms), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms);
}

TEST(SingleInstance, AnInheritedLockIsKeptWithoutEverBeingFree) {
  testing_support::TempDir tmp;
  auto first = desktop::acquire(tmp.path(), launch_of({"murmurline"}));
  ASSERT_TRUE(first) << first.error();
  int fd = dup(std::get<desktop::Instance>(*first).lock_fd());
  setenv(desktop::kLockFdVar, std::to_string(fd).c_str(), 1);
  // The same open file: taking it again succeeds, as in a restarted process.
  auto again = desktop::acquire(tmp.path(), launch_of({"murmurline"}));
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(std::holds_alternative<desktop::Instance>(*again));
  EXPECT_EQ(std::getenv(desktop::kLockFdVar), nullptr);
}

TEST(SingleInstance, LaunchMessagesRoundTripAndBadOnesAreRefused) {
  desktop::Launch l{{"a b", "ü", "\"q\""}, "/x y", ""};
  auto back = desktop::decode(desktop::encode(l));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, l.args);
  EXPECT_EQ(back->cwd, l.cwd);
  for (const char* bad : {"", "[]", "{}", "{\"args\": [1]}", "{\"args\": \"x\"}"})
    EXPECT_FALSE(desktop::decode(bad)) << bad;
}

// Every launch the listener handed over, in order.
struct Received {
  std::mutex mu;
  std::vector<desktop::Launch> launches;
  std::function<void(const desktop::Launch&)> sink() {
    return [this](const desktop::Launch& l) {
      std::lock_guard lk(mu);
      launches.push_back(l);
    };
  }
  std::vector<std::vector<std::string>> args() {
    std::lock_guard lk(mu);
    std::vector<std::vector<std::string>> out;
    for (auto& l : launches) out.push_back(l.args);
    return out;
  }
};

bool connect_to(int fd, const std::filesystem::path& sock) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

// The first instance in `dir`, handing every launch to `got`.
Result<std::variant<desktop::Instance, desktop::Forwarded>> listening_first(
    const std::filesystem::path& dir, Received& got) {
  auto first = desktop::acquire(dir, launch_of({"murmurline"}));
  if (first) std::get<desktop::Instance>(*first).listen(got.sink());
  return first;
}

// A raw client of the instance socket (not a launch: whatever the test has it send).
int connect_raw(const std::filesystem::path& sock) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || !connect_to(fd, sock)) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// True when the listener closed `fd` without an answer within `limit`.
bool closed_unanswered(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  const ssize_t n = ::read(fd, &c, 1);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST(SingleInstance, PeersThatStallSendTooMuchOrSendNoLaunchAreDroppedAndTheNextIsServed) {
  testing_support::TempDir tmp;
  Received got;
  auto first = listening_first(tmp.path(), got);
  ASSERT_TRUE(first) << first.error();
  const std::string oversized(desktop::kMaxLaunchBytes + 1, 'a');
  const struct {
    const char* what;
    std::string sends;  // and then keeps the connection open
  } kPeers[] = {
      {"stalled: connects and sends nothing", ""},
      {"bounded: more than a launch may hold, no end", oversized},
      {"not a launch", "{\"args\": \"x\"}\n"},
  };
  for (auto& peer : kPeers) {
    SCOPED_TRACE(peer.what);
    int fd = connect_raw(tmp / "instance.sock");
    ASSERT_GE(fd, 0);
    if (!peer.sends.empty()) {
      ASSERT_EQ(platform::files::write_all(fd, peer.sends), 0);
    }
    // A real launch behind it is answered (the stalled peer costs it its 2 s read limit).
    EXPECT_EQ(second_launch(tmp.path(), 20s), 0);
    EXPECT_TRUE(closed_unanswered(fd, 20s)) << "the bad peer got an answer or was kept";
    ::close(fd);
  }
  EXPECT_EQ(got.args(), (std::vector<std::vector<std::string>>(3, {"murmurline", "--hidden"})));
}

// Runs in a child process of its own: the descriptor table is then this scenario's alone (no
// other test's threads open or close descriptors under the tight limit). Returns what failed.
int out_of_descriptors_scenario(const std::filesystem::path& dir) {
  auto first = desktop::acquire(dir, launch_of({"murmurline"}));
  if (!first) return 1;
  // The client's socket exists before the limit drops; connecting needs no new descriptor.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  rlimit saved{};
  if (fd < 0 || ::getrlimit(RLIMIT_NOFILE, &saved) != 0) return 1;
  // Room for exactly one more descriptor: the listener's own. Its thread starts after this, so
  // its first accept finds none free (an accept already waiting would hold one from before).
  const int lowest_free = ::dup(0);
  ::close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free + 1);
  if (lowest_free < 0 || ::setrlimit(RLIMIT_NOFILE, &tight) != 0) return 1;
  Received got;
  std::get<desktop::Instance>(*first).listen(got.sink());
  if (::dup(0) >= 0 || errno != EMFILE) return 1;  // no descriptor left
  const std::string msg = desktop::encode(launch_of({"murmurline", "--while-full"})) + "\n";
  if (!connect_to(fd, dir / "instance.sock") || platform::files::write_all(fd, msg) != 0) return 1;
  // accept4 fails with EMFILE while the limit holds. Not answered during this short window is
  // the expected outcome; what matters is that the listener is still there afterwards.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 300) != 0) return 2;
  if (::setrlimit(RLIMIT_NOFILE, &saved) != 0) return 1;
  p = {fd, POLLIN, 0};
  if (::poll(&p, 1, 20000) != 1) return 3;
  char answer[8] = {};
  if (::read(fd, answer, sizeof answer - 1) != 3 || std::string(answer) != "ok\n") return 4;
  ::close(fd);
  if (second_launch(dir, 20s) != 0) return 5;
  if (got.args() != std::vector<std::vector<std::string>>{{"murmurline", "--while-full"},
                                                          {"murmurline", "--hidden"}})
    return 6;
  return 0;
}

// The scenario as a process of its own: this program again, running only this test.
TEST(SingleInstanceChild, OutOfDescriptors) {
  const char* dir = std::getenv("MM_INSTANCE_CHILD_DIR");
  if (!dir) GTEST_SKIP() << "runs only as the child of TheListenerOutlastsRunningOutOfDescriptors";
  std::_Exit(out_of_descriptors_scenario(dir));
}

TEST(SingleInstance, TheListenerOutlastsRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checker of this build opens a pipe to test memory it reads; with no
  // descriptor left it reports objects it cannot read as broken. Normal and thread-checked builds
  // run the scenario.
  GTEST_SKIP() << "needs descriptors the sanitizer runtime takes for itself";
#endif
  testing_support::TempDir tmp;
  // A new program, not a fork: its descriptor table is the scenario's alone (no other test's
  // threads open or close descriptors under the limit), and no thread starts after forking a
  // process with threads (which ThreadSanitizer refuses).
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("GTEST_")) env_strings.emplace_back(*e);
  env_strings.push_back("MM_INSTANCE_CHILD_DIR=" + tmp.path().string());
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=SingleInstanceChild.OutOfDescriptors";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ASSERT_EQ(rc, 0);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  const char* kWhat[] = {"",
                         "the set-up failed",
                         "answered while out of descriptors",
                         "the waiting launch was never answered",
                         "a wrong answer",
                         "a later second launch was not answered",
                         "the listener handed over other launches"};
  const int code = WEXITSTATUS(status);
  EXPECT_EQ(code, 0) << (code < 7 ? kWhat[code] : "the child crashed");
}

TEST(SingleInstance, AFolderTooDeepForASocketPathStillServesSecondLaunches) {
  testing_support::TempDir tmp;
  // Where the folder lives without XDG_RUNTIME_DIR under a long HOME.
  const std::filesystem::path deep = tmp / (std::string(120, 'h') + "/.config/com.brookvale.stt");
  std::filesystem::create_directories(deep);
  ASSERT_GT((deep / "instance.sock").native().size(), sizeof(sockaddr_un{}.sun_path));
  Received got;
  auto first = listening_first(deep, got);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(second_launch(deep, 20s), 0);
  EXPECT_EQ(got.args(), (std::vector<std::vector<std::string>>{{"murmurline", "--hidden"}}));
  // Another folder's instance is another name.
  const std::filesystem::path other = tmp / (std::string(120, 'o') + "/com.brookvale.stt");
  std::filesystem::create_directories(other);
  auto second = desktop::acquire(other, launch_of({"murmurline"}));
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(std::holds_alternative<desktop::Instance>(*second));
}

// A restarted process binds the socket as soon as its predecessor has released it, also when the
// name is abstract (it holds while any descriptor of the socket is open, the listener's included)
// and the listener is busy with a launch whose answer waits.
TEST(SingleInstance, AReleasedSocketIsFreeForTheNextProcessAtOnce) {
  testing_support::TempDir tmp;
  const std::filesystem::path deep = tmp / (std::string(120, 'r') + "/com.brookvale.stt");
  std::filesystem::create_directories(deep);
  auto first = desktop::acquire(deep, launch_of({"murmurline"}));
  ASSERT_TRUE(first) << first.error();
  auto& inst = std::get<desktop::Instance>(*first);
  std::promise<void> in_launch, go_on;
  inst.listen([&, go = go_on.get_future().share()](const desktop::Launch&) {
    in_launch.set_value();
    go.wait();
  });
  // The next process, as a restart starts it: the lock inherited, then the socket bound.
  auto restarted = [&] {
    pid_t pid = fork();
    if (pid == 0) {
      setenv(desktop::kLockFdVar, std::to_string(inst.lock_fd()).c_str(), 1);
      auto r = desktop::acquire(deep, launch_of({"murmurline"}), 1s);
      _exit(!r ? 3 : std::holds_alternative<desktop::Instance>(*r) ? 0 : 4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(restarted(), 3) << "the name is taken while the first holds it";
  // In this process: a child would keep its copy of the socket open.
  auto launch = std::async(std::launch::async, [&] {
    auto r = desktop::acquire(deep, launch_of({"murmurline", "--hidden"}), 20s);
    return r && std::holds_alternative<desktop::Forwarded>(*r)
               ? std::get<desktop::Forwarded>(*r).exit_code
               : -1;
  });
  ASSERT_EQ(in_launch.get_future().wait_for(20s), std::future_status::ready);
  inst.release_socket();
  EXPECT_EQ(restarted(), 0);
  go_on.set_value();
  EXPECT_EQ(launch.get(), 0) << "the launch under way still gets its answer";
}

}  // namespace
