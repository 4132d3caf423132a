// Synthetic keyboard input on X11 through XTest, on a connection the owning thread opened (the
// speech worker's, for dictation). Not thread-safe: one owner thread.
//
// Text is typed key by key from the active layout group, with Shift where the character sits on
// the shifted level (Num Lock taken into account; Caps Lock is switched off while the keys go out,
// since clients change the case of every key under it, and on again afterwards). Characters the
// keymap lacks are bound, each to a spare keycode (one without symbols) at both levels, 50 ms
// before they are typed and unbound 200 ms after, so the focused client has looked them up under
// the binding; texts with more such characters than spare keycodes go in rounds. Line feed is
// Return and tab is Tab; other control characters are not sent (in a terminal they would be
// commands). Before any key goes out the keyboard waits for the hot key's main key to come up
// and releases the modifiers still held, without pressing them again afterwards.
#pragma once

#include "x11/xlib.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "x11/display.hpp"

namespace x11 {

class Keyboard {
 public:
  // Opens `display` (none: $DISPLAY); fails with the injection start-up texts.
  static Result<Keyboard> open(const char* display = nullptr);

  // Types `text` (UTF-8) into the focused window.
  Status type(std::string_view text);
  // Ctrl+V: press Control, click "v", release Control (all three even when one fails). The
  // error names the first failure.
  Status paste_keystroke();

  // Waits while the hot key's main key is down, then releases held modifiers.
  void wait_for_hotkey_release();
  // Whether the hot key's main key is down now (push-to-talk holds it for the whole dictation).
  bool hotkey_down();

  // Spare keycodes of the current keymap (tests size their texts by it).
  std::vector<KeyCode> spare_keycodes();

  struct Timing {
    std::chrono::milliseconds before_bound{50};
    std::chrono::milliseconds after_bound{200};
  };
  static void set_timing(Timing t);

 private:
  explicit Keyboard(DisplayPtr d) : dpy_(std::move(d)) {}
  Status key(KeyCode kc, bool down);

  DisplayPtr dpy_;
};

}  // namespace x11
