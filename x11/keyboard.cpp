#include "x11/keyboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <poll.h>
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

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

// What our keyboards changed and have not undone yet, for the exit paths (any thread): each bound
// keycode with the keysyms it held once bound, as the server reports them. They are also written
// to a property of the root window, which outlives a crash, so that the next start can unbind
// them; a keycode that holds anything else by then (the user mapped it since) is left alone.
// `g_state_mu` is a leaf.
using Binding = std::vector<KeySym>;
std::mutex g_state_mu;
std::map<KeyCode, Binding> g_bound;
bool g_caps_off = false;

// 32-bit items, one record per keycode: the keycode, the number of keysyms, the keysyms. Older
// builds wrote 8-bit items, the keycodes alone.
constexpr const char* kBoundProperty = "_MURMURLINE_BOUND_KEYCODES";
constexpr size_t kMaxSyms = 64;

// What `kc` holds now, without the unused levels at the end.
Binding binding_of(Display* d, KeyCode kc) {
  int per = 0;
  std::unique_ptr<KeySym, XFreeDeleter<KeySym>> syms(XGetKeyboardMapping(d, kc, 1, &per));
  Binding out;
  if (!syms || per < 1) return out;
  out.assign(syms.get(), syms.get() + per);
  while (!out.empty() && out.back() == NoSymbol) out.pop_back();
  return out;
}

void write_bound_property(Display* d, const std::map<KeyCode, Binding>& bound) {
  const Atom prop = XInternAtom(d, kBoundProperty, False);
  const Window root = DefaultRootWindow(d);
  if (bound.empty()) {
    XDeleteProperty(d, root, prop);
    return;
  }
  std::vector<long> items;  // Xlib passes 32-bit property items as long
  for (const auto& [kc, syms] : bound) {
    items.push_back(kc);
    items.push_back(static_cast<long>(syms.size()));
    for (KeySym s : syms) items.push_back(static_cast<long>(s));
  }
  XChangeProperty(d, root, prop, XA_INTEGER, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(items.data()),
                  static_cast<int>(items.size()));
}

// The records of the property (left by this run or an earlier one). An older build's list of bare
// keycodes gives each the binding it would have made there, when the keycode holds one: one keysym
// over the levels ("v" with its capital beside it), since that build kept nothing more.
std::map<KeyCode, Binding> read_bound_property(Display* d) {
  std::map<KeyCode, Binding> out;
  const Atom prop = XInternAtom(d, kBoundProperty, False);
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, DefaultRootWindow(d), prop, 0, 1 << 16, False, XA_INTEGER, &type,
                         &format, &n, &after, &data) != Success ||
      !data)
    return out;
  if (format == 32) {
    const auto* items = reinterpret_cast<const long*>(data);
    for (unsigned long i = 0; i + 1 < n;) {
      const long kc = items[i];
      const unsigned long count = static_cast<unsigned long>(items[i + 1]);
      if (kc < 8 || kc > 255 || count > kMaxSyms || i + 2 + count > n) break;
      out[static_cast<KeyCode>(kc)] = Binding(items + i + 2, items + i + 2 + count);
      i += 2 + count;
    }
  } else if (format == 8) {
    for (unsigned long i = 0; i < n; ++i) {
      const Binding now = binding_of(d, data[i]);
      if (now.empty()) continue;
      const KeySym first = now[0];
      bool one = true;
      for (KeySym s : now)
        one = one && (s == NoSymbol || s == first || (first == XK_v && s == XK_V));
      if (one) out[data[i]] = now;
    }
  }
  XFree(data);
  return out;
}

// Gives `kc` back its empty state when it still holds `ours`.
void unbind_if_ours(Display* d, KeyCode kc, const Binding& ours) {
  if (ours.empty() || binding_of(d, kc) != ours) return;
  KeySym none[2] = {NoSymbol, NoSymbol};
  XChangeKeyboardMapping(d, kc, 2, none, 1);
}

template <class T>
struct FreeReply {
  void operator()(T* p) const { free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply<T>>;

// The focused window's top-level when it answers _NET_WM_PING (it lists the protocol in
// WM_PROTOCOLS), else 0. Through checked XCB requests: the focus may go away meanwhile, and its
// error must not reach the process's X error handler.
xcb_window_t ping_window(Display* d) {
  xcb_connection_t* c = XGetXCBConnection(d);
  Reply<xcb_get_input_focus_reply_t> focus(
      xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  if (!focus || focus->focus == XCB_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT) return 0;
  const auto protocols = static_cast<xcb_atom_t>(XInternAtom(d, "WM_PROTOCOLS", False));
  const auto ping = static_cast<xcb_atom_t>(XInternAtom(d, "_NET_WM_PING", False));
  xcb_window_t w = focus->focus;
  for (int depth = 0; depth < 32 && w != XCB_NONE; ++depth) {
    Reply<xcb_get_property_reply_t> prop(xcb_get_property_reply(
        c, xcb_get_property(c, 0, w, protocols, XCB_ATOM_ATOM, 0, 64), nullptr));
    if (!prop) return 0;
    if (prop->type == XCB_ATOM_ATOM && prop->format == 32) {
      const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(prop.get()));
      const int n = xcb_get_property_value_length(prop.get()) / 4;
      for (int i = 0; i < n; ++i)
        if (atoms[i] == ping) return w;
      return 0;
    }
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
    if (!tree || tree->parent == tree->root) return 0;
    w = tree->parent;
  }
  return 0;
}

}  // namespace

void restore_keyboard(const char* display) {
  DisplayPtr dpy(XOpenDisplay(display));
  if (!dpy) return;
  Display* d = dpy.get();
  std::map<KeyCode, Binding> ours;
  bool caps = false;
  {
    std::lock_guard lk(g_state_mu);
    ours = std::exchange(g_bound, {});
    caps = std::exchange(g_caps_off, false);
  }
  // Left by an earlier run that ended without undoing them (a crash, a kill).
  for (auto& [kc, syms] : read_bound_property(d)) ours.try_emplace(kc, std::move(syms));
  for (const auto& [kc, syms] : ours) unbind_if_ours(d, kc, syms);
  XDeleteProperty(d, DefaultRootWindow(d), XInternAtom(d, kBoundProperty, False));
  if (caps) XkbLockModifiers(d, XkbUseCoreKbd, LockMask, LockMask);
  XSync(d, False);
}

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

void Keyboard::bind(const std::map<char32_t, KeyCode>& keys) {
  if (keys.empty()) return;
  Display* d = dpy_.get();
  std::lock_guard lk(g_state_mu);
  for (auto [c, kc] : keys) {
    // Both levels, so Shift held by the user (or Caps Lock) gives the same character; "v" keeps
    // its capital for Shift+Ctrl+V.
    KeySym syms[2] = {keysym_for(c), keysym_for(c)};
    if (c == U'v') syms[1] = XK_V;
    XChangeKeyboardMapping(d, kc, 2, syms, 1);
  }
  // Noted as the server reports it back, which is what the clean-up compares with.
  for (auto [c, kc] : keys) g_bound[kc] = binding_of(d, kc);
  write_bound_property(d, g_bound);
  XSync(d, False);
}

void Keyboard::unbind(const std::map<char32_t, KeyCode>& keys) {
  if (keys.empty()) return;
  Display* d = dpy_.get();
  std::lock_guard lk(g_state_mu);
  for (auto [c, kc] : keys) {
    if (auto it = g_bound.find(kc); it != g_bound.end()) {
      unbind_if_ours(d, kc, it->second);
      g_bound.erase(it);
    }
  }
  write_bound_property(d, g_bound);
  XSync(d, False);
}

Status Keyboard::wait_taken() {
  Display* d = dpy_.get();
  const Timing t = timing();
  const xcb_window_t target = ping_window(d);
  if (target == 0) {
    // No way to ask this window: give it the fixed time.
    std::this_thread::sleep_for(t.after_bound);
    return {};
  }
  // X delivers a client's events in order and toolkits answer the ping as they read it, so the
  // answer means the window has read, and looked up, every key sent before.
  const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  const Atom ping = XInternAtom(d, "_NET_WM_PING", False);
  const Window root = DefaultRootWindow(d);
  static std::atomic<long> serial{0x4d4d0000};
  const long stamp = ++serial;
  XSelectInput(d, root, SubstructureNotifyMask);
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = target;
  ev.type = static_cast<xcb_atom_t>(protocols);
  ev.data.data32[0] = static_cast<uint32_t>(ping);
  ev.data.data32[1] = static_cast<uint32_t>(stamp);
  ev.data.data32[2] = target;
  xcb_connection_t* c = XGetXCBConnection(d);
  xcb_generic_error_t* err =
      xcb_request_check(c, xcb_send_event_checked(c, 0, target, XCB_EVENT_MASK_NO_EVENT,
                                                  reinterpret_cast<const char*>(&ev)));
  bool answered = false;
  if (err) {
    free(err);  // the window went away: nothing left to read our keys
    answered = true;
  }
  const auto deadline = std::chrono::steady_clock::now() + t.taken_within;
  while (!answered && std::chrono::steady_clock::now() < deadline) {
    while (!answered && XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
      answered = e.type == ClientMessage && e.xclient.message_type == protocols &&
                 static_cast<Atom>(e.xclient.data.l[0]) == ping && e.xclient.data.l[1] == stamp;
    }
    if (answered) break;
    pollfd pfd{ConnectionNumber(d), POLLIN, 0};
    (void)poll(&pfd, 1, 20);
  }
  XSelectInput(d, root, NoEventMask);
  XSync(d, False);
  if (!answered)
    return fail(fmt::format(
        "the focused window did not read the typed keys within {} ms; characters typed through "
        "temporary key bindings may have come out wrong",
        t.taken_within.count()));
  return {};
}

uint64_t Keyboard::client_of(uint64_t window) {
  const uint32_t mask = xcb_get_setup(XGetXCBConnection(dpy_.get()))->resource_id_mask;
  return window & ~static_cast<uint64_t>(mask);
}

std::vector<uint64_t> Keyboard::focused_clients() {
  xcb_connection_t* c = XGetXCBConnection(dpy_.get());
  Reply<xcb_get_input_focus_reply_t> focus(
      xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  if (!focus || focus->focus == XCB_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT ||
      focus->focus == DefaultRootWindow(dpy_.get()))
    return {};
  // A window manager may focus its frame, which holds the application's window: every client with
  // a window inside the focused one is the target. Bounded, since the tree may change meanwhile.
  std::vector<uint64_t> out{client_of(focus->focus)};
  std::vector<xcb_window_t> level{focus->focus};
  size_t seen = 0;
  for (int depth = 0; depth < 4 && !level.empty() && seen < 256; ++depth) {
    std::vector<xcb_window_t> next;
    for (xcb_window_t w : level) {
      Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
      if (!tree) continue;
      const xcb_window_t* kids = xcb_query_tree_children(tree.get());
      const int n = xcb_query_tree_children_length(tree.get());
      for (int i = 0; i < n && seen < 256; ++i, ++seen) {
        next.push_back(kids[i]);
        const uint64_t client = client_of(kids[i]);
        if (std::find(out.begin(), out.end(), client) == out.end()) out.push_back(client);
      }
    }
    level = std::move(next);
  }
  return out;
}

std::optional<uint64_t> Keyboard::selection_owner_client(const char* selection) {
  const Window owner = XGetSelectionOwner(dpy_.get(), XInternAtom(dpy_.get(), selection, False));
  if (owner == 0) return std::nullopt;
  return client_of(owner);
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

Status Keyboard::wait_for_hotkey_release() {
  Display* d = dpy_.get();
  char keys[32];
  if (auto hk = active_hotkey()) {
    const KeyCode main = XKeysymToKeycode(d, hk->keysym);
    const auto within = timing().hotkey_release_within;
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (main != 0) {
      XQueryKeymap(d, keys);
      if (!is_down(keys, main)) break;
      // While the key is down its grab takes the whole keyboard: what we typed would never reach
      // the window. A key whose release never comes (a lost event, another tool's press) must not
      // hold the speech worker for good.
      if (std::chrono::steady_clock::now() >= deadline)
        return fail(fmt::format("the hot key \"{}\" was still held down after {} ms", hk->text,
                                within.count()));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Modifiers still held (Shift, Control, Alt, Super...; Lock is a state, not a held key) would
  // turn the keys we send into shortcuts.
  XQueryKeymap(d, keys);
  std::unique_ptr<XModifierKeymap, decltype(&XFreeModifiermap)> map(XGetModifierMapping(d),
                                                                    &XFreeModifiermap);
  if (!map) return {};
  for (int mod = 0; mod < 8; ++mod) {
    if (mod == LockMapIndex) continue;
    for (int i = 0; i < map->max_keypermod; ++i) {
      const KeyCode kc = map->modifiermap[mod * map->max_keypermod + i];
      if (kc != 0 && is_down(keys, kc)) (void)key(kc, false);
    }
  }
  XSync(d, False);
  return {};
}

Status Keyboard::type(std::string_view text) {
  Display* d = dpy_.get();
  std::u32string chars;
  for (char32_t c : utf8::decode(text)) {
    if (c == U'\n' || c == U'\t' || !(c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f)))
      chars.push_back(c);
  }
  if (chars.empty()) return {};
  if (auto st = wait_for_hotkey_release(); !st) return st;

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
      std::lock_guard lk(g_state_mu);
      XkbLockModifiers(d, XkbUseCoreKbd, LockMask, LockMask);
      XSync(d, False);
      g_caps_off = false;
    }
  } caps{d, (state.locked_mods & LockMask) != 0};
  if (caps.was_on) {
    std::lock_guard lk(g_state_mu);
    g_caps_off = true;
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
    bind(bound);
    if (!bound.empty()) std::this_thread::sleep_for(t.before_bound);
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
      // The window looks a key up when it reads it, under the binding of that moment: the
      // keycodes stay bound until it has read this round.
      Status taken = wait_taken();
      unbind(bound);
      if (st && !taken) st = std::move(taken);
    }
    if (!st) return st;
    pos = end;
  }
  return {};
}

Status Keyboard::paste_keystroke() {
  Display* d = dpy_.get();
  if (auto hk = active_hotkey();
      hk && hk->modifiers == platform::kModControl && (hk->keysym == XK_v || hk->keysym == XK_V))
    return fail("the hot key is Ctrl+V itself: its grab would take the paste key stroke");
  if (auto st = wait_for_hotkey_release(); !st) return st;
  const KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L);
  if (!ctrl) return fail("the keyboard map has no Control key");
  // A layout without "v" (or with it only on another level) gets it bound like any character.
  std::map<char32_t, KeyCode> bound;
  KeyCode v = 0;
  {
    XkbDescOwner xkb(XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd));
    if (!xkb) return fail("could not read the keyboard map");
    auto keys = character_keys(d, xkb.get());
    if (auto it = keys.find(U'v'); it != keys.end() && !it->second.shift) v = it->second.keycode;
  }
  if (!v) {
    const std::vector<KeyCode> spares = spare_keycodes();
    if (spares.empty()) return fail("the keyboard map has no \"v\" key and no spare keycode");
    v = spares.front();
    bound.emplace(U'v', v);
    bind(bound);
    std::this_thread::sleep_for(timing().before_bound);
  }
  Status first;
  auto note = [&](Status s) {
    if (first && !s) first = std::move(s);
  };
  note(key(ctrl, true));
  note(key(v, true));
  note(key(v, false));
  note(key(ctrl, false));
  XSync(d, False);
  if (!bound.empty()) {
    Status taken = wait_taken();
    unbind(bound);
    note(std::move(taken));
  }
  return first;
}

}  // namespace x11
