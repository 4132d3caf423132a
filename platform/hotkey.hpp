// Hot-key accelerators: the text the user stores ("Ctrl+Shift+Space") parsed into modifiers and
// one X keysym. Pure functions, any thread; the X11 hot-key service grabs what this produces.
//
// Grammar: parts joined by "+"; modifiers Ctrl/Control, Shift, Alt, Super/Meta/Cmd in any case;
// exactly one key: a single character, Space, Enter/Return, Tab, Escape/Esc, Up, Down, Left,
// Right, F1 to F24 (those names in any case), else an X keysym name as X spells it ("KP_Add").
// White space around a part is ignored. The plus key is "plus" (its keysym name). A key that
// types a character (letters, digits, punctuation, Space, Enter, Tab) needs Ctrl, Alt or Super;
// function, cursor and editing keys may stand alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace platform {

// Modifier bits, the core X protocol's masks (Alt is Mod1, Super is Mod4, as desktops map them).
inline constexpr uint32_t kModShift = 1u << 0;
inline constexpr uint32_t kModControl = 1u << 2;
inline constexpr uint32_t kModAlt = 1u << 3;
inline constexpr uint32_t kModSuper = 1u << 6;

struct Accelerator {
  uint32_t modifiers = 0;
  uint32_t keysym = 0;
  std::string text;  // as given, for messages
};

// The accelerator, or why the text is not one ("no key", "unknown key \"Foo\"", ...).
Result<Accelerator> parse_accelerator(std::string_view text);

}  // namespace platform
