// Text injection into a real GTK window on a private X server: typing read back exactly (into a
// window that reads its keys late, too) with the keyboard left as it was, the hot key waited out,
// and pasting through the clipboard with the user's text put back whatever the main thread, a
// clipboard manager or the keymap do, into targets that fetch the text their own way.
#include "x11/injector.hpp"

#include <X11/Xatom.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "platform/utf8.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/x11/x11_env.hpp"
#include "x11/display.hpp"
#include "x11/gtk_clipboard.hpp"
#include "x11/keyboard.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using x11_test::Receiver;
using x11_test::run;

namespace {

std::shared_ptr<platform::Clipboard> gtk_clipboard() {
  return std::make_shared<x11::GtkClipboardText>(x11_test::post_gtk);
}

void set_clipboard(const std::string& text) {
  run("printf %s '" + text + "' | xclip -selection clipboard -i >/dev/null 2>&1");
}
std::string clipboard() { return run("timeout 3 xclip -selection clipboard -o 2>/dev/null"); }
// The user's text is put back once the main thread comes to it.
void wait_for_clipboard(const std::string& want) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       clipboard() != want && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// What typing may change and must leave as it was: the keycodes without symbols, the locked
// modifiers, and our root window property.
struct KeyboardState {
  size_t spare = 0;
  unsigned locked = 0;
  bool property = false;
  bool operator==(const KeyboardState&) const = default;
};
std::ostream& operator<<(std::ostream& os, const KeyboardState& k) {
  return os << "{spare " << k.spare << ", locked " << k.locked << ", property " << k.property
            << "}";
}
KeyboardState keyboard_state() {
  KeyboardState k;
  x11::DisplayPtr d(XOpenDisplay(nullptr));
  if (!d) return k;
  auto kb = x11::Keyboard::open();
  if (kb) k.spare = kb->spare_keycodes().size();
  XkbStateRec st{};
  XkbGetState(d.get(), XkbUseCoreKbd, &st);
  k.locked = st.locked_mods;
  int n = 0;
  Atom* props = XListProperties(d.get(), DefaultRootWindow(d.get()), &n);
  const Atom ours = XInternAtom(d.get(), "_MURMURLINE_BOUND_KEYCODES", False);
  for (int i = 0; i < n; ++i) k.property = k.property || props[i] == ours;
  if (props) XFree(props);
  return k;
}

// Runs `fn` on the GTK thread and waits for it.
void on_gtk(std::function<void()> fn) {
  std::promise<void> done;
  x11_test::post_gtk([&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

constexpr auto kLong = 60s;  // deadline of waits on other processes (sanitizer builds are slow)

TEST(Typing, ReadBackExactly) {
  testing_support::TempDir dir;
  std::string many;  // more characters missing from the keymap than there are spare keycodes
  for (char32_t c = 0x3041; c < 0x3041 + 45; ++c) utf8::append(many, c);
  struct Case {
    std::string name, text, want, before, after;
    bool hold_ctrl = false;
  } cases[] = {
      {"mixed", "naïve café – 日本", "naïve café – 日本", "", ""},
      {"capital umlaut", "Ü", "Ü", "", ""},
      {"more than the spare keycodes", "a" + many + "b", "a" + many + "b", "", ""},
      {"line feed and tab", "one\ntwo\tthree", "one\ntwo\tthree", "", ""},
      {"control characters are not sent",
       "a\x01"
       "b\x1b"
       "c\x7f"
       "d\r",
       "abcd", "", ""},
      {"Caps Lock keeps case", "Hello World ü", "Hello World ü", "xdotool key Caps_Lock",
       "xdotool key Caps_Lock"},
      {"Num Lock", "1.5 + 2", "1.5 + 2", "xdotool key Num_Lock", "xdotool key Num_Lock"},
      {"Ctrl held", "save", "save", "xdotool keydown ctrl", "xdotool keyup ctrl"},
      {"emoji", "ok 👍🏽 🎉", "ok 👍🏽 🎉", "", ""},
      {"Caps Lock with bound characters", "Grüße 日本 ok", "Grüße 日本 ok", "xdotool key Caps_Lock",
       "xdotool key Caps_Lock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver r(dir.path());
    ASSERT_TRUE(r.ready());
    if (!c.before.empty()) run(c.before);
    const KeyboardState before = keyboard_state();
    auto inj = x11::make_injector(false, nullptr);
    ASSERT_TRUE(inj) << inj.error();
    ASSERT_TRUE((*inj)->push(c.text));
    EXPECT_TRUE((*inj)->boundary());
    EXPECT_EQ(r.wait_for(c.want, kLong), c.want);
    // Every spare keycode unbound again and Caps Lock back as it was.
    EXPECT_EQ(keyboard_state(), before);
    if (!c.after.empty()) run(c.after);
  }
}

// A window that reads each key 15 ms late still gets every character right: the keycodes bound
// for a round stay bound until it has read the round, and the next round's bindings come after.
TEST(Typing, AWindowThatReadsItsKeysLate) {
  testing_support::TempDir dir;
  auto kb = x11::Keyboard::open();
  ASSERT_TRUE(kb);
  const size_t spare = kb->spare_keycodes().size();
  std::string text = "x";  // two rounds of characters missing from the keymap
  for (char32_t c = 0x4e00; c < 0x4e00 + spare + 10; ++c) utf8::append(text, c);
  text += " y";
  Receiver r(dir.path(), {"--key-delay-ms=15"});
  ASSERT_TRUE(r.ready());
  const KeyboardState before = keyboard_state();
  auto inj = x11::make_injector(false, nullptr);
  ASSERT_TRUE(inj) << inj.error();
  EXPECT_TRUE((*inj)->push(text));
  EXPECT_EQ(r.wait_for(text, kLong), text);
  EXPECT_EQ(keyboard_state(), before);
}

// A window that reads nothing in time: the typing is reported failed, not claimed done, and the
// keycodes are unbound all the same.
TEST(Typing, AWindowThatDoesNotReadItsKeysIsAFailure) {
  testing_support::TempDir dir;
  Receiver r(dir.path(), {"--key-delay-ms=200"});
  ASSERT_TRUE(r.ready());
  const KeyboardState before = keyboard_state();
  x11::Keyboard::set_timing({.taken_within = 300ms});
  auto inj = x11::make_injector(false, nullptr);
  ASSERT_TRUE(inj) << inj.error();
  ::testing::internal::CaptureStderr();
  auto st = (*inj)->push("日本語");
  const std::string err = ::testing::internal::GetCapturedStderr();
  x11::Keyboard::set_timing({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(),
            "Couldn't type into the active window. It may be blocking simulated typing. Try the "
            "Pasting option on the Dictate tab.");
  EXPECT_EQ(err,
            "[inject] typing failed: the focused window did not read the typed keys within 300 "
            "ms; characters typed through temporary key bindings may have come out wrong\n");
  EXPECT_EQ(keyboard_state(), before);
}

// What an exit finds in the middle of typing (keycodes bound, Caps Lock switched off), and what a
// crashed run left behind, `restore_keyboard` undoes.
TEST(Typing, RestoreKeyboardUndoesWhatTypingChanged) {
  testing_support::TempDir dir;
  run("xdotool key Caps_Lock");
  const KeyboardState before = keyboard_state();
  ASSERT_EQ(before.locked & LockMask, unsigned(LockMask));
  {
    Receiver r(dir.path(), {"--key-delay-ms=300"});
    ASSERT_TRUE(r.ready());
    auto inj = x11::make_injector(false, nullptr);
    ASSERT_TRUE(inj) << inj.error();
    auto typing = std::async(std::launch::async, [&] { return bool((*inj)->push("日本語")); });
    // Typing waits for the slow window with the keycodes bound and Caps Lock off.
    auto changed = [&] {
      const KeyboardState now = keyboard_state();
      return now.spare < before.spare && !(now.locked & LockMask) && now.property;
    };
    for (auto end = std::chrono::steady_clock::now() + kLong;
         !changed() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(changed());
    x11::restore_keyboard();
    EXPECT_EQ(keyboard_state(), before);
    EXPECT_TRUE(typing.get());
  }
  run("xdotool key Caps_Lock");

  // A crashed run: a keycode bound our way and listed in the property; another listed keycode
  // that someone rebound since is left alone.
  x11::DisplayPtr d(XOpenDisplay(nullptr));
  ASSERT_TRUE(d);
  auto kb = x11::Keyboard::open();
  ASSERT_TRUE(kb);
  const std::vector<KeyCode> spares = kb->spare_keycodes();
  ASSERT_GE(spares.size(), 2u);
  KeySym ours[2] = {0x01003042, 0x01003042}, theirs[2] = {XK_a, XK_A};
  XChangeKeyboardMapping(d.get(), spares[0], 2, ours, 1);
  XChangeKeyboardMapping(d.get(), spares[1], 2, theirs, 1);
  const unsigned char listed[] = {spares[0], spares[1]};
  XChangeProperty(d.get(), DefaultRootWindow(d.get()),
                  XInternAtom(d.get(), "_MURMURLINE_BOUND_KEYCODES", False), XA_INTEGER, 8,
                  PropModeReplace, listed, 2);
  XSync(d.get(), False);
  x11::restore_keyboard();
  const KeyboardState after = keyboard_state();
  EXPECT_EQ(after.spare, spares.size() - 1);

  EXPECT_FALSE(after.property);
  int per = 0;
  std::unique_ptr<KeySym, x11::XFreeDeleter<KeySym>> syms(
      XGetKeyboardMapping(d.get(), spares[1], 1, &per));
  EXPECT_EQ(syms.get()[0], KeySym(XK_a));
  KeySym none[2] = {NoSymbol, NoSymbol};
  XChangeKeyboardMapping(d.get(), spares[1], 2, none, 1);
  XSync(d.get(), False);
}

// A run killed while typing leaves keycodes bound; before the next start the user maps one of
// them to a key of their own, one keysym over both levels as our bindings are. The start's
// clean-up unbinds the others and leaves the user's key as it is.
TEST(Typing, TheCleanUpAfterACrashKeepsAKeyTheUserMappedSince) {
  testing_support::TempDir dir;
  x11::DisplayPtr d(XOpenDisplay(nullptr));
  ASSERT_TRUE(d);
  auto kb = x11::Keyboard::open();
  ASSERT_TRUE(kb);
  const std::vector<KeyCode> spare_before = kb->spare_keycodes();
  std::vector<KeyCode> bound;
  {
    Receiver r(dir.path(), {"--key-delay-ms=300"});  // slow to read: the bindings stay a while
    ASSERT_TRUE(r.ready());
    x11_test::Child typer({MM_BINARY_DIR "/bin/typing_child", "日本語"});
    for (auto end = std::chrono::steady_clock::now() + kLong;
         !keyboard_state().property && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(keyboard_state().property);
    kill(typer.pid(), SIGKILL);
    typer.stop();
    const std::vector<KeyCode> spare_now = kb->spare_keycodes();
    for (KeyCode kc : spare_before)
      if (std::find(spare_now.begin(), spare_now.end(), kc) == spare_now.end()) bound.push_back(kc);
  }
  ASSERT_EQ(bound.size(), 3u);
  KeySym theirs[2] = {XK_F20, XK_F20};
  XChangeKeyboardMapping(d.get(), bound[1], 2, theirs, 1);
  XSync(d.get(), False);

  x11::restore_keyboard();

  const KeyboardState after = keyboard_state();
  EXPECT_FALSE(after.property);
  EXPECT_EQ(after.spare, spare_before.size() - 1);
  int per = 0;
  std::unique_ptr<KeySym, x11::XFreeDeleter<KeySym>> syms(
      XGetKeyboardMapping(d.get(), bound[1], 1, &per));
  ASSERT_GE(per, 2);
  EXPECT_EQ(syms.get()[0], KeySym(XK_F20));
  EXPECT_EQ(syms.get()[1], KeySym(XK_F20));
  KeySym none[2] = {NoSymbol, NoSymbol};
  XChangeKeyboardMapping(d.get(), bound[1], 2, none, 1);
  XSync(d.get(), False);
}

TEST(Typing, HoldsTextBackWhileTheHotKeyIsDown) {
  testing_support::TempDir dir;
  Receiver r(dir.path());
  ASSERT_TRUE(r.ready());
  auto combo = platform::parse_accelerator("Ctrl+Shift+F12");
  ASSERT_TRUE(combo);
  x11::set_active_hotkey(*combo);
  auto inj = x11::make_injector(false, nullptr);
  ASSERT_TRUE(inj) << inj.error();
  run("xdotool keydown ctrl shift F12");
  // A piece that comes while the key is held waits, without holding up the speech worker.
  EXPECT_TRUE((*inj)->push("Done"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(r.text(), "") << "typed under the hot key";
  run("xdotool keyup F12");
  // It goes out with the next piece after the release; the modifiers were released for us.
  EXPECT_TRUE((*inj)->push("."));
  EXPECT_EQ(r.wait_for("Done."), "Done.");
  run("xdotool keyup ctrl shift");
  // The end of the session waits for the key to come up, then types what was held back.
  run("xdotool keydown ctrl shift F12");
  EXPECT_TRUE((*inj)->push(" Next"));
  auto finished = std::async(std::launch::async, [&] { return bool((*inj)->finish()); });
  EXPECT_EQ(finished.wait_for(400ms), std::future_status::timeout) << "typed under the hot key";
  EXPECT_EQ(r.text(), "Done.");
  run("xdotool keyup F12");
  EXPECT_TRUE(finished.get());
  EXPECT_EQ(r.wait_for("Done. Next"), "Done. Next");
  run("xdotool keyup ctrl shift");
  x11::set_active_hotkey(std::nullopt);
}

// A hot key whose release never comes (a lost event) holds the text back for a bounded time, then
// fails it instead of holding the speech worker for good.
TEST(Typing, AHotKeyThatStaysDownIsWaitedOutForABoundedTime) {
  testing_support::TempDir dir;
  Receiver r(dir.path());
  ASSERT_TRUE(r.ready());
  auto combo = platform::parse_accelerator("Ctrl+Shift+F11");
  ASSERT_TRUE(combo);
  x11::set_active_hotkey(*combo);
  x11::Keyboard::set_timing({.hotkey_release_within = 500ms});
  auto inj = x11::make_injector(false, nullptr);
  ASSERT_TRUE(inj) << inj.error();
  run("xdotool keydown F11");
  EXPECT_TRUE((*inj)->push("Stuck"));
  ::testing::internal::CaptureStderr();
  auto finished = std::async(std::launch::async, [&] { return (*inj)->finish(); });
  const bool in_time = finished.wait_for(kLong) == std::future_status::ready;
  run("xdotool keyup F11");
  ASSERT_TRUE(in_time) << "finish() never came back";
  auto st = finished.get();
  const std::string err = ::testing::internal::GetCapturedStderr();
  x11::Keyboard::set_timing({});
  x11::set_active_hotkey(std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_EQ(err,
            "[inject] typing failed: the hot key \"Ctrl+Shift+F11\" was still held down after 500 "
            "ms\n");
  EXPECT_EQ(r.text(), "");
}

TEST(Typing, StartUpFailures) {
  auto none = x11::Keyboard::open("127.0.0.1:99.0x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "failed to initialize input injection: no connection could be established: (failed "
            "creating event source)");
  x11_test::Child server;
  const std::string display = x11_test::start_xvfb(server, {"-extension", "XTEST"});
  ASSERT_FALSE(display.empty());
  auto no_xtest = x11::Keyboard::open(display.c_str());
  ASSERT_FALSE(no_xtest);
  EXPECT_EQ(no_xtest.error(),
            "failed to initialize input injection: the application does not have the permission "
            "to simulate input");
}

struct PasteCase {
  std::string name;
  std::vector<std::string> receiver_flags;
  std::optional<std::string> old_clipboard;
  std::vector<std::string> pieces;  // pushed, then one boundary
  std::string want_received;
  std::string want_clipboard;
  std::string error;
  bool new_owner_meanwhile = false;
  bool fetcher = false;  // another client fetches the clipboard every 20 ms (as managers do)
  bool manager = false;  // the clipboard manager (owner of CLIPBOARD_MANAGER) fetches every 20 ms
  // The target's own fetch is recognised: the user's text goes back then, not at the deadline
  // (made far longer than the test's wait).
  bool at_once = false;
};

TEST(Pasting, ThroughTheClipboard) {
  testing_support::TempDir dir;
  const std::string paste_failed =
      "Couldn't paste into the active window. It may be blocking simulated input.";
  const PasteCase cases[] = {
      {"the user's text comes back",
       {},
       "old text",
       {"Hello ", "world."},
       "Hello world.",
       "old text",
       "",
       false,
       false,
       false,
       true},
      {"a target 400 ms late still gets ours",
       {"--paste-delay-ms=400"},
       "old text",
       {"Late but right."},
       "Late but right.",
       "old text",
       ""},
      {"an empty clipboard keeps the dictated text",
       {},
       std::nullopt,
       {"Kept."},
       "Kept.",
       "Kept.",
       ""},
      {"Ctrl+V ignored: restored and reported",
       {"--ignore-paste"},
       "old text",
       {"Lost."},
       "",
       "old text",
       paste_failed},
      {"a new owner meanwhile: theirs is pasted and kept, ours reported lost",
       {"--paste-delay-ms=900"},
       "old text",
       {"Mine."},
       "theirs",
       "theirs",
       paste_failed,
       true},
      {"a clipboard manager's fetches are not the target's paste",
       {"--paste-delay-ms=400"},
       "old text",
       {"Late but right."},
       "Late but right.",
       "old text",
       "",
       false,
       true},
      {"a target that fetches over a second connection",
       {"--paste-elsewhere"},
       "old text",
       {"Fetched elsewhere."},
       "Fetched elsewhere.",
       "old text",
       ""},
      // A fetch by a client we cannot tie to the target does not put the user's text back early.
      {"a late target on a second connection, another client fetching meanwhile",
       {"--paste-elsewhere", "--paste-delay-ms=400"},
       "old text",
       {"Late but right."},
       "Late but right.",
       "old text",
       "",
       false,
       true},
      {"a late target on a second connection, the clipboard manager fetching meanwhile",
       {"--paste-elsewhere", "--paste-delay-ms=400"},
       "old text",
       {"Late but right."},
       "Late but right.",
       "old text",
       "",
       false,
       false,
       true},
      {"Ctrl+V ignored, the clipboard manager fetching: reported",
       {"--ignore-paste"},
       "old text",
       {"Lost."},
       "",
       "old text",
       paste_failed,
       false,
       false,
       true},
      {"a focused window manager frame around the target",
       {"--frame"},
       "old text",
       {"Framed."},
       "Framed.",
       "old text",
       "",
       false,
       false,
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.old_clipboard) {
      set_clipboard(*c.old_clipboard);
    } else {
      // Take the clipboard and let it go: no owner, no text.
      auto gone = gtk_clipboard()->offer_text("x", std::nullopt);
      ASSERT_TRUE(gone);
      std::promise<void> done;
      x11_test::post_gtk([&] {
        gtk_clipboard_clear(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        done.set_value();
      });
      done.get_future().wait();
    }
    Receiver r(dir.path(), c.receiver_flags);
    ASSERT_TRUE(r.ready());
    x11_test::Child fetcher;
    if (c.fetcher)
      fetcher = x11_test::Child(
          {"sh", "-c",
           "while :; do xclip -selection clipboard -o >/dev/null 2>&1; sleep 0.02; done"});
    const fs::path manager_ready = dir.path() / "manager.ready";
    fs::remove(manager_ready);
    x11_test::Child manager;
    if (c.manager) {
      manager = x11_test::Child(
          {MM_BINARY_DIR "/bin/clipboard_manager", manager_ready.string(), "--fetch-every-ms=20"});
      for (auto end = std::chrono::steady_clock::now() + kLong;
           !fs::exists(manager_ready) && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(20ms);
      ASSERT_TRUE(fs::exists(manager_ready));
    }
    auto inj = x11::make_injector(true, gtk_clipboard());
    ASSERT_TRUE(inj) << inj.error();
    for (const auto& p : c.pieces) ASSERT_TRUE((*inj)->push(p));
    std::future<void> other;
    if (c.new_owner_meanwhile)
      other = std::async(std::launch::async, [] {
        std::this_thread::sleep_for(50ms);
        set_clipboard("theirs");
      });
    if (c.at_once) x11::set_paste_timing({.served_within = 2 * kLong});
    ::testing::internal::CaptureStderr();
    auto pasting = std::async(std::launch::async, [&] { return (*inj)->boundary(); });
    const bool in_time = pasting.wait_for(kLong) == std::future_status::ready;
    auto st = pasting.get();
    const std::string err = ::testing::internal::GetCapturedStderr();
    x11::set_paste_timing({});
    EXPECT_TRUE(in_time) << "the target's fetch was not recognised";
    if (other.valid()) other.get();
    EXPECT_EQ(st ? "" : st.error(), c.error);
    if (!c.error.empty()) {
      EXPECT_EQ(err, "[inject] paste not requested within 1s\n");
    }
    EXPECT_EQ(r.wait_for(c.want_received, kLong), c.want_received);
    fetcher.stop();
    manager.stop();
    wait_for_clipboard(c.want_clipboard);
    EXPECT_EQ(clipboard(), c.want_clipboard);
  }
}

// Our own windows paste without a request over X: GTK hands them our text in-process.
TEST(Pasting, IntoOurOwnWindow) {
  set_clipboard("old text");
  GtkWidget* window = nullptr;
  GtkTextView* view = nullptr;
  on_gtk([&] {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 300, 200);
    view = GTK_TEXT_VIEW(gtk_text_view_new());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
  });
  // Without a window manager GDK gives the focus itself (XSetInputFocus, once it is viewable).
  auto focused = [&] {
    bool active = false;
    on_gtk([&] {
      active = gtk_window_is_active(GTK_WINDOW(window));
      GdkWindow* w = gtk_widget_get_window(window);
      if (!active && w && gdk_window_is_viewable(w)) gdk_window_focus(w, GDK_CURRENT_TIME);
    });
    return active;
  };
  for (auto end = std::chrono::steady_clock::now() + kLong;
       !focused() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(focused());
  on_gtk([&] { gtk_widget_grab_focus(GTK_WIDGET(view)); });
  auto text = [&] {
    std::string out;
    on_gtk([&] {
      GtkTextIter a, b;
      GtkTextBuffer* buf = gtk_text_view_get_buffer(view);
      gtk_text_buffer_get_bounds(buf, &a, &b);
      gchar* t = gtk_text_buffer_get_text(buf, &a, &b, TRUE);
      out = t;
      g_free(t);
    });
    return out;
  };
  auto inj = x11::make_injector(true, gtk_clipboard());
  ASSERT_TRUE(inj) << inj.error();
  ASSERT_TRUE((*inj)->push("Pasted at home."));
  // Recognised as the window's own fetch: the user's text goes back then, not at the deadline
  // (made far longer than the test's wait).
  x11::set_paste_timing({.served_within = 2 * kLong});
  auto pasting = std::async(std::launch::async, [&] { return (*inj)->boundary(); });
  const bool in_time = pasting.wait_for(kLong) == std::future_status::ready;
  auto st = pasting.get();
  x11::set_paste_timing({});
  EXPECT_TRUE(in_time) << "our window's fetch was not recognised";
  EXPECT_TRUE(st) << st.error();
  for (auto end = std::chrono::steady_clock::now() + kLong;
       text() != "Pasted at home." && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(text(), "Pasted at home.");
  wait_for_clipboard("old text");
  EXPECT_EQ(clipboard(), "old text");
  on_gtk([&] { gtk_widget_destroy(window); });
}

// The main thread busy past the clipboard's 500 ms: the paste is given up and reported, and the
// work that was not done in time is dropped when the main thread comes to it, so the user's text
// stays on the clipboard and nothing is pasted.
TEST(Pasting, ABusyMainThreadNeverCostsTheUserTheirClipboard) {
  testing_support::TempDir dir;
  const std::string unavailable =
      "Couldn't paste the dictated text: the clipboard is not available.";
  struct Case {
    std::string name;
    int busy_before_call;  // the main thread is busy before this clipboard call (0: the read)
    std::string diagnostic;
  } cases[] = {
      {"busy before the read", 0, "[inject] clipboard unavailable: no answer within 500 ms\n"},
      {"busy before the offer", 1,
       "[inject] clipboard set failed: the main thread did not answer within 500 ms\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_clipboard("old text");
    Receiver r(dir.path());
    ASSERT_TRUE(r.ready());
    auto calls = std::make_shared<std::atomic<int>>(0);
    const int busy_at = c.busy_before_call;
    auto clip = std::make_shared<x11::GtkClipboardText>([calls, busy_at](std::function<void()> fn) {
      if ((*calls)++ == busy_at) x11_test::post_gtk([] { std::this_thread::sleep_for(1500ms); });
      x11_test::post_gtk(std::move(fn));
    });
    auto inj = x11::make_injector(true, clip);
    ASSERT_TRUE(inj) << inj.error();
    ASSERT_TRUE((*inj)->push("Dictated."));
    ::testing::internal::CaptureStderr();
    auto st = (*inj)->boundary();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(st ? "" : st.error(), unavailable);
    EXPECT_EQ(err, c.diagnostic);
    on_gtk([] {});  // the main thread has come to the late work
    EXPECT_EQ(clipboard(), "old text");
    EXPECT_EQ(r.text(), "");
  }
}

// A keymap without "v": the paste key stroke binds it like any other character.
TEST(Pasting, AKeymapWithoutV) {
  testing_support::TempDir dir;
  x11::DisplayPtr d(XOpenDisplay(nullptr));
  ASSERT_TRUE(d);
  const KeyCode v = XKeysymToKeycode(d.get(), XK_v);
  ASSERT_NE(v, 0);
  int per = 0;
  std::unique_ptr<KeySym, x11::XFreeDeleter<KeySym>> saved(
      XGetKeyboardMapping(d.get(), v, 1, &per));
  std::vector<KeySym> none(per, NoSymbol);
  XChangeKeyboardMapping(d.get(), v, per, none.data(), 1);
  XSync(d.get(), False);
  set_clipboard("old text");
  {
    Receiver r(dir.path());
    ASSERT_TRUE(r.ready());
    const KeyboardState before = keyboard_state();
    auto inj = x11::make_injector(true, gtk_clipboard());
    ASSERT_TRUE(inj) << inj.error();
    ASSERT_TRUE((*inj)->push("Pasted anyway."));
    auto st = (*inj)->boundary();
    EXPECT_TRUE(st) << st.error();
    EXPECT_EQ(r.wait_for("Pasted anyway.", kLong), "Pasted anyway.");
    EXPECT_EQ(keyboard_state(), before);
    wait_for_clipboard("old text");
    EXPECT_EQ(clipboard(), "old text");
  }
  XChangeKeyboardMapping(d.get(), v, per, saved.get(), 1);
  XSync(d.get(), False);
}

// A hot key of Ctrl+V would take our own paste key stroke: the paste is refused and reported, and
// the user's text stays.
TEST(Pasting, AHotKeyOfCtrlVIsNotPressedIntoItsOwnGrab) {
  testing_support::TempDir dir;
  set_clipboard("old text");
  Receiver r(dir.path());
  ASSERT_TRUE(r.ready());
  auto combo = platform::parse_accelerator("Ctrl+V");
  ASSERT_TRUE(combo);
  x11::set_active_hotkey(*combo);
  auto inj = x11::make_injector(true, gtk_clipboard());
  ASSERT_TRUE(inj) << inj.error();
  ASSERT_TRUE((*inj)->push("Mine."));
  ::testing::internal::CaptureStderr();
  auto st = (*inj)->boundary();
  const std::string err = ::testing::internal::GetCapturedStderr();
  x11::set_active_hotkey(std::nullopt);
  EXPECT_EQ(st ? "" : st.error(),
            "Couldn't paste into the active window. It may be blocking simulated input.");
  EXPECT_EQ(err,
            "[inject] paste keystroke failed: the hot key is Ctrl+V itself: its grab would take "
            "the paste key stroke\n");
  wait_for_clipboard("old text");
  EXPECT_EQ(clipboard(), "old text");
  EXPECT_EQ(r.text(), "");
}

// At exit the text we own goes to the clipboard manager, so the user's clipboard outlives us.
TEST(Pasting, TheClipboardIsHandedToTheManagerAtExit) {
  testing_support::TempDir dir;
  const fs::path ready = dir.path() / "manager.ready";
  x11_test::Child manager({MM_BINARY_DIR "/bin/clipboard_manager", ready.string()});
  for (auto end = std::chrono::steady_clock::now() + kLong;
       !fs::exists(ready) && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(ready));
  auto offer = gtk_clipboard()->offer_text("the user's text", std::nullopt);
  ASSERT_TRUE(offer) << offer.error();
  on_gtk([] { x11::hand_over_clipboard(); });
  EXPECT_FALSE((*offer)->owned()) << "the manager did not take the clipboard";
  EXPECT_EQ(clipboard(), "the user's text");
}

TEST(Pasting, WhiteSpaceWaitsForTheNextUtterance) {
  testing_support::TempDir dir;
  set_clipboard("old text");
  Receiver r(dir.path());
  ASSERT_TRUE(r.ready());
  auto inj = x11::make_injector(true, gtk_clipboard());
  ASSERT_TRUE(inj) << inj.error();
  ASSERT_TRUE((*inj)->push("  "));
  ASSERT_TRUE((*inj)->boundary());
  EXPECT_EQ(clipboard(), "old text") << "nothing pasted, the clipboard untouched";
  ASSERT_TRUE((*inj)->push("next"));
  ASSERT_TRUE((*inj)->boundary());
  EXPECT_EQ(r.wait_for("  next", kLong), "  next");
  wait_for_clipboard("old text");
  EXPECT_EQ(clipboard(), "old text");
}

}  // namespace
