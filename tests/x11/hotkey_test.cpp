// The X11 hot-key service on a private X server, driven by xdotool: one press and one release
// per physical press however long it is held, under the lock keys, and a combination another
// client holds refused with an error.
#include "x11/hotkey_service.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

#include "tests/support/temp_dir.hpp"
#include "tests/x11/x11_env.hpp"

using namespace std::chrono_literals;
using x11_test::run;
using State = platform::AppHandle::HotkeyState;

namespace {

// The events a service delivered, in order ("press", "release"), with the thread they came on.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  bool off_main = false;
  std::thread::id main;

  void attach(x11::HotkeyService& s) {
    std::promise<std::thread::id> id;
    x11_test::post_gtk([&] { id.set_value(std::this_thread::get_id()); });
    main = id.get_future().get();
    s.set_handler([this](State st) {
      {
        std::lock_guard lk(mu);
        events.push_back(st == State::pressed ? "press" : "release");
        off_main = off_main || std::this_thread::get_id() != main;
      }
      cv.notify_all();
    });
  }
  // The events after `n` have arrived (or 2 s), and 300 ms more for any stray ones.
  std::vector<std::string> settle(size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 2s, [&] { return events.size() >= n; });
    lk.unlock();
    std::this_thread::sleep_for(300ms);
    lk.lock();
    auto out = events;
    events.clear();
    return out;
  }
};

platform::Accelerator combo(const std::string& text) {
  auto a = platform::parse_accelerator(text);
  if (!a) ADD_FAILURE() << a.error();
  return a.value_or(platform::Accelerator{});
}

TEST(HotkeyService, OnePressOneReleasePerPhysicalPress) {
  testing_support::TempDir dir;
  auto service = x11::HotkeyService::start();
  ASSERT_TRUE(service) << service.error();
  Seen seen;
  seen.attach(**service);
  ASSERT_TRUE((*service)->register_combo(combo("Ctrl+Shift+Space")));
  x11_test::Receiver r(dir.path());  // the focused window must see none of it
  ASSERT_TRUE(r.ready());
  run("xset r rate 200 25");  // repeats every 40 ms while held

  struct Case {
    std::string name, before, press, after;
  } cases[] = {
      {"a tap", "", "xdotool key ctrl+shift+space", ""},
      {"held for 1.5 s", "",
       "xdotool keydown ctrl+shift+space sleep 1.5 keyup space sleep 0.05 keyup ctrl+shift", ""},
      {"Caps Lock on", "xdotool key Caps_Lock", "xdotool key ctrl+shift+space",
       "xdotool key Caps_Lock"},
      {"Num Lock on", "xdotool key Num_Lock", "xdotool key ctrl+shift+space",
       "xdotool key Num_Lock"},
      {"both locks on", "xdotool key Caps_Lock Num_Lock", "xdotool key ctrl+shift+space",
       "xdotool key Caps_Lock Num_Lock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.before.empty()) run(c.before);
    run(c.press);
    EXPECT_EQ(seen.settle(2), (std::vector<std::string>{"press", "release"}));
    if (!c.after.empty()) run(c.after);
  }
  EXPECT_EQ(r.text(), "") << "a key of the combination leaked to the focused window";
  EXPECT_FALSE(seen.off_main) << "the handler ran off the main thread";

  // Unregistered: the keys go to the focused window again.
  ASSERT_TRUE((*service)->unregister_all());
  EXPECT_FALSE(x11::active_hotkey());
  run("xdotool key shift+space");
  EXPECT_EQ(seen.settle(0), std::vector<std::string>{});
  EXPECT_EQ(r.wait_for(" "), " ");
}

TEST(HotkeyService, ACombinationAnotherClientHoldsIsAnError) {
  auto first = x11::HotkeyService::start();
  auto second = x11::HotkeyService::start();
  ASSERT_TRUE(first && second);
  Seen seen;
  seen.attach(**first);
  ASSERT_TRUE((*first)->register_combo(combo("Alt+F7")));
  auto taken = (*second)->register_combo(combo("Alt+F7"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "the combination is taken by another application");
  // The failed registration left nothing behind and the holder still gets its key.
  ASSERT_TRUE((*second)->register_combo(combo("Alt+F8")));
  run("xdotool key alt+F7");
  EXPECT_EQ(seen.settle(2), (std::vector<std::string>{"press", "release"}));
  ASSERT_TRUE((*first)->unregister_all());
  auto held = (*first)->register_combo(combo("Alt+F8"));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), "the combination is taken by another application");
}

TEST(HotkeyService, NoKeyForTheKeysym) {
  auto service = x11::HotkeyService::start();
  ASSERT_TRUE(service);
  auto r = (*service)->register_combo(combo("Ctrl+Thai_kokai"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no key of this keyboard produces it");
}

}  // namespace
