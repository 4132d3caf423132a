#include "platform/recording_app.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace std::chrono_literals;

TEST(AppHandle, ListenersRunOnTheEmittingThreadAfterDelivery) {
  platform::RecordingApp app("/tmp/unused");
  std::thread::id seen;
  size_t recorded_before = 0;
  app.listen("stt:session-crashed", [&](const ojson&) {
    seen = std::this_thread::get_id();
    recorded_before = app.events().size();
  });
  app.emit("stt:session-crashed", nullptr);
  app.emit("other", 1);
  EXPECT_EQ(seen, std::this_thread::get_id());
  EXPECT_EQ(recorded_before, 1u);
  EXPECT_EQ(app.events().size(), 2u);
  EXPECT_EQ(app.wait_for("other", 10ms), 1);
  EXPECT_EQ(app.wait_for("missing", 10ms), -1);
}

TEST(AppHandle, StateByTypeFirstRegistrationWins) {
  platform::RecordingApp app("/tmp/unused");
  struct S {
    int v;
  };
  EXPECT_EQ(app.try_state<S>(), nullptr);
  EXPECT_TRUE(app.manage(std::make_shared<S>(S{1})));
  EXPECT_FALSE(app.manage(std::make_shared<S>(S{2})));
  EXPECT_EQ(app.try_state<S>()->v, 1);
}

TEST(AppHandle, PostedTasksRunInOrderOnTheMainThread) {
  platform::RecordingApp app("/tmp/unused");
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) app.post_main([&, i] { order.push_back(i); });
  app.run_on_main([] {});
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AppHandle, ConfigDirFollowsXdgOnlyWhenAbsolute) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* want;
  } cases[] = {
      {"/x/cfg", "/home/u", "/x/cfg/com.brookvale.stt"},
      {"relative", "/home/u", "/home/u/.config/com.brookvale.stt"},
      {nullptr, "/home/u", "/home/u/.config/com.brookvale.stt"},
  };
  std::string old_xdg = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  for (auto& c : cases) {
    if (c.xdg)
      setenv("XDG_CONFIG_HOME", c.xdg, 1);
    else
      unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", c.home, 1);
    EXPECT_EQ(platform::default_config_dir().value(), c.want);
  }
  if (old_xdg.empty())
    unsetenv("XDG_CONFIG_HOME");
  else
    setenv("XDG_CONFIG_HOME", old_xdg.c_str(), 1);
  setenv("HOME", old_home.c_str(), 1);
}
