#include "platform/hotkey.hpp"

#include <X11/X.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "platform/utf8.hpp"

namespace platform {

static_assert(kModShift == ShiftMask && kModControl == ControlMask && kModAlt == Mod1Mask &&
              kModSuper == Mod4Mask);

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The keysym of one character: Latin-1 keysyms equal their code points, every other character
// has the Unicode keysym 0x01000000 + code point. Letters are taken in lower case (the key, not
// the shifted level).
uint32_t keysym_of_char(char32_t c) {
  if (c < 0x80) return static_cast<uint32_t>(std::tolower(static_cast<int>(c)));
  if (c >= 0xa0 && c <= 0xff) return static_cast<uint32_t>(c);
  return 0x01000000u + static_cast<uint32_t>(c);
}

// Decodes `s` when it is exactly one UTF-8 character.
bool single_char(std::string_view s, char32_t& out) {
  if (s.empty()) return false;
  auto b = static_cast<unsigned char>(s[0]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || s.size() != n) return false;
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
  for (size_t i = 1; i < n; ++i) {
    auto t = static_cast<unsigned char>(s[i]);
    if ((t & 0xc0) != 0x80) return false;
    c = (c << 6) | (t & 0x3f);
  }
  out = c;
  return c > 0x20 && c != 0x7f;
}

uint32_t named_key(std::string_view part) {
  std::string n = lower(part);
  if (n == "space") return XK_space;
  if (n == "enter" || n == "return") return XK_Return;
  if (n == "tab") return XK_Tab;
  if (n == "escape" || n == "esc") return XK_Escape;
  if (n == "up") return XK_Up;
  if (n == "down") return XK_Down;
  if (n == "left") return XK_Left;
  if (n == "right") return XK_Right;
  if (n.size() >= 2 && n.size() <= 3 && n[0] == 'f' &&
      std::all_of(n.begin() + 1, n.end(), [](unsigned char c) { return std::isdigit(c); })) {
    int k = std::stoi(n.substr(1));
    if (k >= 1 && k <= 24) return XK_F1 + static_cast<uint32_t>(k - 1);
  }
  return NoSymbol;
}

uint32_t modifier(std::string_view part) {
  std::string n = lower(part);
  if (n == "ctrl" || n == "control") return kModControl;
  if (n == "shift") return kModShift;
  if (n == "alt") return kModAlt;
  if (n == "super" || n == "meta" || n == "cmd") return kModSuper;
  return 0;
}

// Whether the key types something into a text field: letters, digits, punctuation and other
// characters (Latin-1, the legacy character sets, Unicode keysyms, dead keys), Space, Enter, Tab
// and the keypad's characters. Function, cursor and editing keys type nothing.
bool types_text(uint32_t ks) {
  if (ks >= 0x20 && ks <= 0x7e) return true;
  if (ks >= 0xa0 && ks < 0xfe00) return true;
  if (ks >= XK_dead_grave && ks <= 0xfe8f) return true;
  if (ks >= 0x01000020 && ks <= 0x0110ffff) return true;
  switch (ks) {
    case XK_Return:
    case XK_Tab:
    case XK_ISO_Left_Tab:
    case XK_KP_Enter:
    case XK_KP_Tab:
    case XK_KP_Space:
    case XK_KP_Equal:
      return true;
    default:
      return ks >= XK_KP_Multiply && ks <= XK_KP_9;
  }
}

}  // namespace

Result<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator acc;
  acc.text = std::string(text);
  std::string key_part;
  size_t pos = 0;
  while (true) {
    size_t plus = text.find('+', pos);
    std::string_view raw = text.substr(pos, plus == std::string_view::npos ? plus : plus - pos);
    std::string_view part = utf8::trim(raw);
    if (part.empty()) return fail("empty part in the key combination");
    if (uint32_t m = modifier(part)) {
      acc.modifiers |= m;
    } else {
      if (!key_part.empty())
        return fail(fmt::format("more than one key: \"{}\" and \"{}\"", key_part, part));
      key_part = std::string(part);
    }
    if (plus == std::string_view::npos) break;
    pos = plus + 1;
  }
  if (key_part.empty()) return fail("no key, only modifiers");
  char32_t c = 0;
  if (uint32_t k = named_key(key_part); k != NoSymbol) {
    acc.keysym = k;
  } else if (single_char(key_part, c)) {
    acc.keysym = keysym_of_char(c);
  } else if (KeySym k = XStringToKeysym(key_part.c_str()); k != NoSymbol) {
    acc.keysym = static_cast<uint32_t>(k);
  } else {
    return fail(fmt::format("unknown key \"{}\"", key_part));
  }
  // Grabbed alone (or with Shift only) such a key would be taken from every application, and
  // the text we type ourselves would reach the grab.
  if (types_text(acc.keysym) && (acc.modifiers & (kModControl | kModAlt | kModSuper)) == 0)
    return fail(fmt::format("\"{}\" types a character: add Ctrl, Alt or Super to it", key_part));
  return acc;
}

}  // namespace platform
