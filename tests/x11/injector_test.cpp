// Text injection into a real GTK window on a private X server: typing read back exactly, the
// hot key waited out, and pasting through the clipboard with the user's text put back.
#include "x11/injector.hpp"

#include <gtest/gtest.h>

#include "platform/utf8.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/x11/x11_env.hpp"
#include "x11/display.hpp"
#include "x11/gtk_clipboard.hpp"
#include "x11/keyboard.hpp"

using namespace std::chrono_literals;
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver r(dir.path());
    ASSERT_TRUE(r.ready());
    if (!c.before.empty()) run(c.before);
    auto inj = x11::make_injector(false, nullptr);
    ASSERT_TRUE(inj) << inj.error();
    ASSERT_TRUE((*inj)->push(c.text));
    EXPECT_TRUE((*inj)->boundary());
    EXPECT_EQ(r.wait_for(c.want), c.want);
    if (!c.after.empty()) run(c.after);
  }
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
       ""},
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.old_clipboard) {
      set_clipboard(*c.old_clipboard);
    } else {
      // Take the clipboard and let it go: no owner, no text.
      auto gone = gtk_clipboard()->offer_text("x");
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
    auto inj = x11::make_injector(true, gtk_clipboard());
    ASSERT_TRUE(inj) << inj.error();
    for (const auto& p : c.pieces) ASSERT_TRUE((*inj)->push(p));
    std::future<void> other;
    if (c.new_owner_meanwhile)
      other = std::async(std::launch::async, [] {
        std::this_thread::sleep_for(50ms);
        set_clipboard("theirs");
      });
    ::testing::internal::CaptureStderr();
    auto st = (*inj)->boundary();
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (other.valid()) other.get();
    EXPECT_EQ(st ? "" : st.error(), c.error);
    if (!c.error.empty()) {
      EXPECT_EQ(err, "[inject] paste not requested within 1s\n");
    }
    EXPECT_EQ(r.wait_for(c.want_received), c.want_received);
    EXPECT_EQ(clipboard(), c.want_clipboard);
  }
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
  EXPECT_EQ(r.wait_for("  next"), "  next");
  EXPECT_EQ(clipboard(), "old text");
}

}  // namespace
