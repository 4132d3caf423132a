// The X11 hot-key service on a private X server, driven by xdotool: one press and one release
// per physical press however long it is held, under the lock keys, and a combination another
// client holds refused with an error; after a change of the modifier map the grabs follow it and
// none is left behind, and a combination that cannot be grabbed again (its key gone from the
// keyboard, or taken meanwhile) is reported as lost.
#include "x11/hotkey_service.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib-xcb.h>
#include <xcb/xcb.h>

#include <condition_variable>

#include "tests/support/patience.hpp"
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
  // The events after `n` have arrived (the deadline is generous: a loaded machine is slow), and
  // 300 ms more for any stray ones (a check that nothing more comes: the short window is meant).
  std::vector<std::string> settle(size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 60s, [&] { return events.size() >= n; });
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

// Whether a passive grab of `keysym` under exactly `modifiers` is held by some client: a grab of
// our own is refused then (and undone when it is not).
bool grabbed_by_someone(unsigned modifiers, KeySym keysym) {
  x11::DisplayPtr d(XOpenDisplay(nullptr));
  xcb_connection_t* c = XGetXCBConnection(d.get());
  const auto kc = static_cast<xcb_keycode_t>(XKeysymToKeycode(d.get(), keysym));
  const auto root = static_cast<xcb_window_t>(DefaultRootWindow(d.get()));
  xcb_generic_error_t* e =
      xcb_request_check(c, xcb_grab_key_checked(c, 1, root, static_cast<uint16_t>(modifiers), kc,
                                                XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  if (e) {
    free(e);
    return true;
  }
  xcb_ungrab_key(c, kc, root, static_cast<uint16_t>(modifiers));
  XSync(d.get(), False);
  return false;
}

// The modifier Num Lock is on now, and moving it to another one (as xmodmap does).
int num_lock_index() {
  x11::DisplayPtr d(XOpenDisplay(nullptr));
  const KeyCode nl = XKeysymToKeycode(d.get(), XK_Num_Lock);
  XModifierKeymap* map = XGetModifierMapping(d.get());
  int found = -1;
  for (int mod = 0; mod < 8 && found < 0; ++mod)
    for (int i = 0; i < map->max_keypermod; ++i)
      if (map->modifiermap[mod * map->max_keypermod + i] == nl) found = mod;
  XFreeModifiermap(map);
  return found;
}
void move_num_lock(int to) {
  x11::DisplayPtr d(XOpenDisplay(nullptr));
  const KeyCode nl = XKeysymToKeycode(d.get(), XK_Num_Lock);
  XModifierKeymap* map = XGetModifierMapping(d.get());
  for (int mod = Mod1MapIndex; mod <= Mod5MapIndex; ++mod)
    map = XDeleteModifiermapEntry(map, nl, mod);
  map = XInsertModifiermapEntry(map, nl, to);
  // The server refuses the change while a key of it is down: tried again until it takes it.
  testing_support::poll_until([&] { return XSetModifierMapping(d.get(), map) != MappingBusy; });
  XFreeModifiermap(map);
  XSync(d.get(), False);
}

TEST(HotkeyService, AModifierMapChangeLeavesNoGrabBehind) {
  const int home = num_lock_index();
  ASSERT_GE(home, Mod1MapIndex);
  const int away = home == Mod2MapIndex ? Mod3MapIndex : Mod2MapIndex;
  const unsigned home_bit = 1u << home, away_bit = 1u << away;
  auto service = x11::HotkeyService::start();
  ASSERT_TRUE(service);
  ASSERT_TRUE((*service)->register_combo(combo("Ctrl+F9")));
  ASSERT_TRUE(grabbed_by_someone(ControlMask | home_bit, XK_F9));

  // Num Lock moves: the service grabs under its new bit, and releases the old grabs exactly. The
  // probes grab for a moment themselves, so they wait until the service has made its grabs.
  const unsigned long changes = (*service)->keyboard_changes();
  move_num_lock(away);
  ASSERT_TRUE(
      testing_support::poll_until([&] { return (*service)->keyboard_changes() > changes; }));
  EXPECT_TRUE(grabbed_by_someone(ControlMask | away_bit, XK_F9));
  EXPECT_FALSE(grabbed_by_someone(ControlMask | home_bit, XK_F9)) << "a grab of the old map stayed";
  ASSERT_TRUE((*service)->unregister_all());
  for (unsigned mods :
       {unsigned(ControlMask), unsigned(ControlMask | LockMask), ControlMask | home_bit,
        ControlMask | away_bit, ControlMask | away_bit | LockMask})
    EXPECT_FALSE(grabbed_by_someone(mods, XK_F9)) << "left grabbed under " << mods;

  // Another client holds the combination under the bit Num Lock moves back to: the re-grab fails,
  // is reported, and the hot key is no longer named active; nothing half-grabbed stays.
  ASSERT_TRUE((*service)->register_combo(combo("Ctrl+F9")));
  x11::DisplayPtr other(XOpenDisplay(nullptr));
  xcb_connection_t* oc = XGetXCBConnection(other.get());
  const auto f9 = static_cast<xcb_keycode_t>(XKeysymToKeycode(other.get(), XK_F9));
  const auto root = static_cast<xcb_window_t>(DefaultRootWindow(other.get()));
  xcb_generic_error_t* e = xcb_request_check(
      oc, xcb_grab_key_checked(oc, 1, root, static_cast<uint16_t>(ControlMask | home_bit), f9,
                               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  ASSERT_EQ(e, nullptr);
  ::testing::internal::CaptureStderr();
  move_num_lock(home);
  const bool dropped = testing_support::poll_until([] { return !x11::active_hotkey(); });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(dropped) << "the hot key is still named active";
  EXPECT_EQ(err,
            "[hotkey] \"Ctrl+F9\" is no longer registered after a keyboard change: the "
            "combination is taken by another application\n");
  other.reset();
  EXPECT_FALSE(grabbed_by_someone(ControlMask, XK_F9));
  EXPECT_FALSE(grabbed_by_someone(ControlMask | away_bit, XK_F9));
}

// The keysyms of the key `keysym` is on now, and that key given other ones (none: the key
// produces nothing), as xmodmap does.
struct KeyMapping {
  KeyCode keycode = 0;
  std::vector<KeySym> syms;
};
KeyMapping key_of(KeySym keysym) {
  x11::DisplayPtr d(XOpenDisplay(nullptr));
  KeyMapping m{XKeysymToKeycode(d.get(), keysym), {}};
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(d.get(), m.keycode, 1, &per);
  m.syms.assign(syms, syms + per);
  XFree(syms);
  return m;
}
void map_key(const KeyMapping& m) {
  x11::DisplayPtr d(XOpenDisplay(nullptr));
  std::vector<KeySym> syms = m.syms;
  XChangeKeyboardMapping(d.get(), m.keycode, static_cast<int>(syms.size()), syms.data(), 1);
  XSync(d.get(), False);
}

// A keyboard change that takes the hot key's key away: the grab goes, and the service says so to
// its lost handler on the main thread, with the reason; nothing brings the key back by itself.
TEST(HotkeyService, AKeyboardChangeThatRemovesTheKeyIsReportedAsALoss) {
  // What the handlers reach outlives the service, whose end is the last moment they may run.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> losses;
  bool off_main = false;
  Seen seen;
  std::promise<std::thread::id> main_id;
  x11_test::post_gtk([&] { main_id.set_value(std::this_thread::get_id()); });
  const std::thread::id main = main_id.get_future().get();
  auto service = x11::HotkeyService::start();
  ASSERT_TRUE(service);
  (*service)->set_lost_handler([&](std::string why) {
    {
      std::lock_guard lk(mu);
      losses.push_back(std::move(why));
      off_main = off_main || std::this_thread::get_id() != main;
    }
    cv.notify_all();
  });
  seen.attach(**service);
  ASSERT_TRUE((*service)->register_combo(combo("Ctrl+F10")));
  const KeyMapping f10 = key_of(XK_F10);
  ASSERT_NE(f10.keycode, 0);

  ::testing::internal::CaptureStderr();
  map_key({f10.keycode, std::vector<KeySym>(f10.syms.size(), NoSymbol)});
  std::unique_lock lk(mu);
  const bool told = cv.wait_for(lk, testing_support::kPatience, [&] { return !losses.empty(); });
  lk.unlock();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(told) << "no loss reported";
  const std::string why =
      "\"Ctrl+F10\" is no longer registered after a keyboard change: no key of this keyboard "
      "produces it";
  EXPECT_EQ(losses, std::vector<std::string>{why});
  EXPECT_EQ(err, "[hotkey] " + why + "\n");
  EXPECT_FALSE(off_main) << "the lost handler ran off the main thread";
  EXPECT_FALSE(x11::active_hotkey());

  // The key is back: it stays unregistered until someone registers it again.
  const unsigned long changes = (*service)->keyboard_changes();
  map_key(f10);
  ASSERT_TRUE(
      testing_support::poll_until([&] { return (*service)->keyboard_changes() > changes; }));
  EXPECT_FALSE(grabbed_by_someone(ControlMask, XK_F10));
  run("xdotool key ctrl+F10");
  EXPECT_EQ(seen.settle(0), std::vector<std::string>{});
  ASSERT_TRUE((*service)->register_combo(combo("Ctrl+F10")));
  run("xdotool key ctrl+F10");
  EXPECT_EQ(seen.settle(2), (std::vector<std::string>{"press", "release"}));
  std::lock_guard guard(mu);
  EXPECT_EQ(losses.size(), 1u);
}

TEST(HotkeyService, NoKeyForTheKeysym) {
  auto service = x11::HotkeyService::start();
  ASSERT_TRUE(service);
  auto r = (*service)->register_combo(combo("Ctrl+Thai_kokai"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no key of this keyboard produces it");
}

}  // namespace
