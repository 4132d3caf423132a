// One instance per user: a second launch reaches the first and ends with its answer, a first
// that does not answer makes it end with 1 after the time-out, an inherited lock is kept, and
// the launch message is bounded.
#include "desktop/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "tests/support/temp_dir.hpp"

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

}  // namespace
