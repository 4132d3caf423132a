#include "platform/panic.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <mutex>

[[gnu::noinline]] void throw_plain() { throw std::runtime_error("plain"); }

// Where `fn` lies: its module's file name and its offset in that module.
std::pair<std::string, uintptr_t> place_of(const void* fn) {
  Dl_info info{};
  EXPECT_NE(::dladdr(fn, &info), 0);
  std::string module = info.dli_fname;
  module = module.substr(module.rfind('/') + 1);
  return {module, reinterpret_cast<uintptr_t>(fn) - reinterpret_cast<uintptr_t>(info.dli_fbase)};
}

TEST(Panic, SpawnedThreadHandsEscapingExceptionToHookWithNameAndLocation) {
  std::mutex mu;
  std::vector<rt::PanicInfo> seen;
  rt::set_crash_hook([&](const rt::PanicInfo& p) {
    std::lock_guard lk(mu);
    seen.push_back(p);
  });
  rt::spawn("worker-x", [] { rt::panic("boom"); }).join();
  rt::spawn("", [] { throw_plain(); }).join();
  rt::set_crash_hook(nullptr);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].message, "boom");
  EXPECT_EQ(seen[0].thread, "worker-x");
  EXPECT_NE(seen[0].location.find("panic_test.cpp:"), std::string::npos);
  EXPECT_FALSE(seen[0].backtrace.empty());
  EXPECT_EQ(seen[1].message, "plain");
  EXPECT_EQ(seen[1].thread, "<unnamed>");
  // An ordinary exception: the place of the throw, from the stack recorded when it was thrown
  // (the catch in the thread's wrapper is elsewhere).
  const auto [module, offset] = place_of(reinterpret_cast<const void*>(&throw_plain));
  const std::string& loc = seen[1].location;
  ASSERT_TRUE(loc.starts_with(module + "+0x")) << loc;
  const uintptr_t at = std::stoull(loc.substr(module.size() + 3), nullptr, 16);
  EXPECT_GE(at, offset) << loc;
  EXPECT_LT(at, offset + 256) << loc;
  EXPECT_TRUE(seen[1].backtrace.starts_with("   0: ")) << seen[1].backtrace;
}

TEST(Panic, ThrowsInsideTheRuntimeAreTracedToTheirCaller) {
  // vector::at throws from libstdc++'s own helper; the location is the caller's frame.
  rt::PanicInfo info;
  [&]() {
    try {
      std::vector<int> v;
      (void)v.at(3);
    } catch (...) {
      info = rt::describe_current_exception();
    }
  }();
  EXPECT_NE(info.location, "<unknown>");
  EXPECT_EQ(info.location.find("libstdc++"), std::string::npos) << info.location;

  // A text thrown as such has its throw recorded too.
  try {
    throw std::string("text");
  } catch (...) {
    info = rt::describe_current_exception();
  }
  EXPECT_EQ(info.message, "text");
  EXPECT_NE(info.location, "<unknown>");
}
