#include "x11/keyboard.hpp"

#include <xkbcommon/xkbcommon.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/utf8.hpp"

namespace x11 {

namespace {

std::mutex g_timing_mu;
Keyboard::Timing g_timing;

Keyboard::Timing timing() {
  std::lock_guard lk(g_timing_mu);
  return g_timing;
}

struct XkbDescFree {
  void operator()(XkbDescPtr d) const { XkbFreeKeyboard(d, 0, True); }
};
using XkbDescOwner = std::unique_ptr<XkbDescRec, XkbDescFree>;

struct KeyFor {
  KeyCode keycode;
  bool shift;
};

// The keysym a spare keycode is bound to for a character: Latin-1 keysyms are their code points,
// every other character has its Unicode keysym.
KeySym keysym_for(char32_t c) {
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;
  return 0x01000000 | c;
}

// The key and level (plain or shifted) that give each character in the active group under the
// locked modifiers, lowest keycode first (so the main rows win over the keypad).
std::unordered_map<char32_t, KeyFor> character_keys(Display* dpy, XkbDescPtr xkb) {
  std::unordered_map<char32_t, KeyFor> out;
  XkbStateRec st{};
  XkbGetState(dpy, XkbUseCoreKbd, &st);
  const unsigned locked = st.locked_mods;
  for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
    const int groups = XkbKeyNumGroups(xkb, kc);
    if (groups == 0) continue;
    const int g = st.group < groups ? st.group : st.group % groups;
    XkbKeyTypePtr type = XkbKeyKeyType(xkb, kc, g);
    for (bool shift : {false, true}) {
      const unsigned mods = (locked | (shift ? ShiftMask : 0u)) & type->mods.mask;
      int level = 0;
      for (int i = 0; i < type->map_count; ++i) {
        const XkbKTMapEntryRec& e = type->map[i];
        if (e.active && e.mods.mask == mods) {
          level = e.level;
          break;
        }
      }
      if (level >= XkbKeyGroupWidth(xkb, kc, g)) continue;
      const KeySym ks = XkbKeySymEntry(xkb, kc, level, g);
      if (ks == NoSymbol) continue;
      const uint32_t cp = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(ks));
      if (cp == 0) continue;
      out.try_emplace(cp, KeyFor{static_cast<KeyCode>(kc), shift});
    }
  }
  return out;
}

bool is_down(const char keys[32], KeyCode kc) { return (keys[kc / 8] >> (kc % 8)) & 1; }

}  // namespace

void Keyboard::set_timing(Timing t) {
  std::lock_guard lk(g_timing_mu);
  g_timing = t;
}

Result<Keyboard> Keyboard::open(const char* display) {
  DisplayPtr dpy(XOpenDisplay(display));
  if (!dpy)
    return fail(
        "failed to initialize input injection: no connection could be established: (failed "
        "creating event source)");
  int ev, err, major, minor;
  if (!XTestQueryExtension(dpy.get(), &ev, &err, &major, &minor))
    return fail(
        "failed to initialize input injection: the application does not have the permission to "
        "simulate input");
  int op, xkb_ev, xkb_err, xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
  if (!XkbQueryExtension(dpy.get(), &op, &xkb_ev, &xkb_err, &xkb_major, &xkb_minor))
    return fail(
        "failed to initialize input injection: no connection could be established: (the display "
        "has no keyboard extension)");
  return Keyboard(std::move(dpy));
}

Status Keyboard::key(KeyCode kc, bool down) {
  if (!XTestFakeKeyEvent(dpy_.get(), kc, down ? True : False, CurrentTime))
    return fail(fmt::format("the display refused a key event for keycode {}", kc));
  return {};
}

std::vector<KeyCode> Keyboard::spare_keycodes() {
  int min_kc = 0, max_kc = 0, per = 0;
  XDisplayKeycodes(dpy_.get(), &min_kc, &max_kc);
  std::unique_ptr<KeySym, XFreeDeleter<KeySym>> syms(
      XGetKeyboardMapping(dpy_.get(), static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &per));
  std::vector<KeyCode> out;
  if (!syms) return out;
  for (int kc = min_kc; kc <= max_kc; ++kc) {
    bool empty = true;
    for (int i = 0; i < per; ++i) empty = empty && syms.get()[(kc - min_kc) * per + i] == NoSymbol;
    if (empty) out.push_back(static_cast<KeyCode>(kc));
  }
  return out;
}

bool Keyboard::hotkey_down() {
  auto hk = active_hotkey();
  if (!hk) return false;
  const KeyCode main = XKeysymToKeycode(dpy_.get(), hk->keysym);
  if (main == 0) return false;
  char keys[32];
  XQueryKeymap(dpy_.get(), keys);
  return is_down(keys, main);
}

void Keyboard::wait_for_hotkey_release() {
  Display* d = dpy_.get();
  char keys[32];
  if (auto hk = active_hotkey()) {
    const KeyCode main = XKeysymToKeycode(d, hk->keysym);
    while (main != 0) {
      XQueryKeymap(d, keys);
      if (!is_down(keys, main)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Modifiers still held (Shift, Control, Alt, Super...; Lock is a state, not a held key) would
  // turn the keys we send into shortcuts.
  XQueryKeymap(d, keys);
  std::unique_ptr<XModifierKeymap, decltype(&XFreeModifiermap)> map(XGetModifierMapping(d),
                                                                    &XFreeModifiermap);
  if (!map) return;
  for (int mod = 0; mod < 8; ++mod) {
    if (mod == LockMapIndex) continue;
    for (int i = 0; i < map->max_keypermod; ++i) {
      const KeyCode kc = map->modifiermap[mod * map->max_keypermod + i];
      if (kc != 0 && is_down(keys, kc)) (void)key(kc, false);
    }
  }
  XSync(d, False);
}

Status Keyboard::type(std::string_view text) {
  Display* d = dpy_.get();
  std::u32string chars;
  for (char32_t c : utf8::decode(text)) {
    if (c == U'\n' || c == U'\t' || !(c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f)))
      chars.push_back(c);
  }
  if (chars.empty()) return {};
  wait_for_hotkey_release();

  // Caps Lock would change the case of keys that do not use it themselves (the client converts
  // the keysym), so it is off while our keys go out and back on afterwards; each key event
  // carries the state of its moment, so the client sees the text as typed.
  XkbStateRec state{};
  XkbGetState(d, XkbUseCoreKbd, &state);
  struct CapsOff {
    Display* d;
    bool was_on;
    ~CapsOff() {
      if (!was_on) return;
      XkbLockModifiers(d, XkbUseCoreKbd, LockMask, LockMask);
      XSync(d, False);
    }
  } caps{d, (state.locked_mods & LockMask) != 0};
  if (caps.was_on) {
    XkbLockModifiers(d, XkbUseCoreKbd, LockMask, 0);
    XSync(d, False);
  }

  XkbDescOwner xkb(XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd));
  if (!xkb) return fail("could not read the keyboard map");
  auto keys = character_keys(d, xkb.get());
  const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
  const KeyCode ret = XKeysymToKeycode(d, XK_Return);
  const KeyCode tab = XKeysymToKeycode(d, XK_Tab);
  const std::vector<KeyCode> spares = spare_keycodes();
  const Timing t = timing();

  auto direct = [&](char32_t c) -> std::optional<KeyFor> {
    if (c == U'\n') return ret ? std::optional(KeyFor{ret, false}) : std::nullopt;
    if (c == U'\t') return tab ? std::optional(KeyFor{tab, false}) : std::nullopt;
    auto it = keys.find(c);
    if (it == keys.end() || (it->second.shift && !shift)) return std::nullopt;
    return it->second;
  };

  size_t pos = 0;
  while (pos < chars.size()) {
    // One round: the longest stretch whose missing characters fit the spare keycodes.
    std::map<char32_t, KeyCode> bound;
    size_t end = pos;
    for (; end < chars.size(); ++end) {
      const char32_t c = chars[end];
      if (direct(c) || bound.contains(c)) continue;
      if (bound.size() == spares.size()) break;
      bound.emplace(c, spares[bound.size()]);
    }
    if (end == pos) return fail("the keyboard map has no spare keycode to bind a character to");
    for (auto [c, kc] : bound) {
      KeySym syms[2] = {keysym_for(c), keysym_for(c)};
      XChangeKeyboardMapping(d, kc, 2, syms, 1);
    }
    if (!bound.empty()) {
      XSync(d, False);
      std::this_thread::sleep_for(t.before_bound);
    }
    Status st;
    for (size_t i = pos; i < end && st; ++i) {
      const char32_t c = chars[i];
      if (auto k = direct(c)) {
        if (k->shift) st = key(shift, true);
        if (st) st = key(k->keycode, true);
        if (st) st = key(k->keycode, false);
        if (k->shift) (void)key(shift, false);
      } else {
        const KeyCode kc = bound.at(c);
        st = key(kc, true);
        if (st) st = key(kc, false);
      }
      if ((i - pos) % 64 == 63) XFlush(d);
    }
    XSync(d, False);
    if (!bound.empty()) {
      std::this_thread::sleep_for(t.after_bound);
      for (auto [c, kc] : bound) {
        KeySym none[2] = {NoSymbol, NoSymbol};
        XChangeKeyboardMapping(d, kc, 2, none, 1);
      }
      XSync(d, False);
    }
    if (!st) return st;
    pos = end;
  }
  return {};
}

Status Keyboard::paste_keystroke() {
  Display* d = dpy_.get();
  wait_for_hotkey_release();
  const KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L);
  const KeyCode v = XKeysymToKeycode(d, XK_v);
  Status first;
  auto note = [&](Status s) {
    if (first && !s) first = std::move(s);
  };
  if (!ctrl || !v) return fail("the keyboard map has no Control or \"v\" key");
  note(key(ctrl, true));
  note(key(v, true));
  note(key(v, false));
  note(key(ctrl, false));
  XSync(d, False);
  return first;
}

}  // namespace x11
