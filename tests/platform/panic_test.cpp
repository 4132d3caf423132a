#include "platform/panic.hpp"

#include <gtest/gtest.h>

#include <mutex>

TEST(Panic, SpawnedThreadHandsEscapingExceptionToHookWithNameAndLocation) {
  std::mutex mu;
  std::vector<rt::PanicInfo> seen;
  rt::set_crash_hook([&](const rt::PanicInfo& p) {
    std::lock_guard lk(mu);
    seen.push_back(p);
  });
  rt::spawn("worker-x", [] { rt::panic("boom"); }).join();
  rt::spawn("", [] { throw std::runtime_error("plain"); }).join();
  rt::set_crash_hook(nullptr);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].message, "boom");
  EXPECT_EQ(seen[0].thread, "worker-x");
  EXPECT_NE(seen[0].location.find("panic_test.cpp:"), std::string::npos);
  EXPECT_FALSE(seen[0].backtrace.empty());
  EXPECT_EQ(seen[1].message, "plain");
  EXPECT_EQ(seen[1].thread, "<unnamed>");
  EXPECT_EQ(seen[1].location, "<unknown>");
}
