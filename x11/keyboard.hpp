// Synthetic keyboard input on X11 through XTest, on a connection the owning thread opened (the
// speech worker's, for dictation). Not thread-safe: one owner thread.
//
// Text is typed key by key from the active layout group, with Shift where the character sits on
// the shifted level (Num Lock taken into account; Caps Lock is switched off while the keys go out,
// since clients change the case of every key under it, and on again afterwards). Characters the
// keymap lacks are bound, each to a spare keycode (one without symbols) at both levels, 50 ms
// before they are typed, and unbound once the focused client has read the round's keys: it looks
// a key up when it reads it, so a late reader would otherwise see no symbol or the next round's.
// Read means: the client answered a _NET_WM_PING sent after the keys (5 s at most, else the
// typing is reported failed); a window without that protocol gets a fixed 200 ms. Texts with more
// such characters than spare keycodes go in rounds. Line feed is Return and tab is Tab; other
// control characters are not sent (in a terminal they would be commands). Before any key goes
// out the keyboard waits for the hot key's main key to come up (3 s at most: a key whose release
// is lost must not hold the speech worker; the text then fails) and releases the modifiers still
// held, without pressing them again afterwards. The paste key stroke binds "v" the same way when
// the layout has none, and refuses to run when the hot key is Ctrl+V itself.
//
// Bound keycodes and a Caps Lock switched off are noted process-wide (and the keycodes, with the
// keysyms each held once bound, in a root window property), so that `restore_keyboard` undoes
// them on the exit paths, or at the next start after a crash. A keycode is unbound only while it
// still holds exactly what we bound: one the user has mapped since keeps their keys.
#pragma once

#include "x11/xlib.hpp"

#include <chrono>
#include <map>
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

  // Waits while the hot key's main key is down (bounded), then releases held modifiers.
  Status wait_for_hotkey_release();
  // Whether the hot key's main key is down now (push-to-talk holds it for the whole dictation).
  bool hotkey_down();

  // Spare keycodes of the current keymap (tests size their texts by it).
  std::vector<KeyCode> spare_keycodes();

  // The X client (its resource-id base) that `window` belongs to.
  uint64_t client_of(uint64_t window);
  // The clients the focused window stands for: its own and, when it holds windows of others (a
  // window manager's frame around an application), theirs. Empty when the focus is on no window
  // or on the root window.
  std::vector<uint64_t> focused_clients();
  // The client owning `selection` (an atom's name); none when it has no owner.
  std::optional<uint64_t> selection_owner_client(const char* selection);

  struct Timing {
    std::chrono::milliseconds before_bound{50};
    std::chrono::milliseconds after_bound{200};  // for windows that cannot be asked
    std::chrono::milliseconds taken_within{5000};
    std::chrono::milliseconds hotkey_release_within{3000};
  };
  static void set_timing(Timing t);

 private:
  explicit Keyboard(DisplayPtr d) : dpy_(std::move(d)) {}
  Status key(KeyCode kc, bool down);
  void bind(const std::map<char32_t, KeyCode>& keys);
  void unbind(const std::map<char32_t, KeyCode>& keys);
  // Waits until the focused window has read every event sent so far.
  Status wait_taken();

  DisplayPtr dpy_;
};

// Unbinds the spare keycodes our keyboards (or an earlier run's) left bound, where they still hold
// what we bound, and turns Caps Lock back on when typing had switched it off. Any thread; opens a
// connection of its own.
void restore_keyboard(const char* display = nullptr);

}  // namespace x11
