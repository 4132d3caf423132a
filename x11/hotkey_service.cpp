#include "x11/hotkey_service.hpp"

#include <glib.h>

#include <algorithm>
#include <string>

#include <X11/Xlib-xcb.h>
#include <xcb/xcb.h>

#include <fmt/format.h>

#undef Status

namespace x11 {

namespace {

constexpr uint8_t kBadAccess = 10;

struct Source {
  GSource base;
  HotkeyService* service;  // guarded by g_source_mu; null once the service is going
  GPollFD poll;
};

// The loop's callbacks may run while another thread destroys the service: they reach it only
// under this lock, which the destructor takes to cut the link. Lock order: g_source_mu, then the
// service's own `mu_`.
std::mutex g_source_mu;

gboolean prepare(GSource* s, gint* timeout) {
  *timeout = -1;
  std::lock_guard lk(g_source_mu);
  HotkeyService* service = reinterpret_cast<Source*>(s)->service;
  return service && service->pending();
}
gboolean check(GSource* s) {
  auto* src = reinterpret_cast<Source*>(s);
  std::lock_guard lk(g_source_mu);
  return src->service && ((src->poll.revents & G_IO_IN) || src->service->pending());
}
gboolean dispatch_source(GSource* s, GSourceFunc, gpointer) {
  std::lock_guard lk(g_source_mu);
  if (HotkeyService* service = reinterpret_cast<Source*>(s)->service) service->dispatch();
  return G_SOURCE_CONTINUE;
}
// Runs just before GLib frees the source, on whichever thread lets go of it last (the loop's,
// often): the lock orders that free after the destructor's writes, for a race checker too.
void finalize_source(GSource*) { std::lock_guard lk(g_source_mu); }
GSourceFuncs g_funcs = {prepare, check, dispatch_source, finalize_source, nullptr, nullptr};

// The modifier bit of the first modifier that holds a key producing `keysym` (0: none).
unsigned modifier_of(Display* d, KeySym keysym) {
  const KeyCode kc = XKeysymToKeycode(d, keysym);
  if (kc == 0) return 0;
  std::unique_ptr<XModifierKeymap, decltype(&XFreeModifiermap)> map(XGetModifierMapping(d),
                                                                    &XFreeModifiermap);
  if (!map) return 0;
  for (int mod = 0; mod < 8; ++mod)
    for (int i = 0; i < map->max_keypermod; ++i)
      if (map->modifiermap[mod * map->max_keypermod + i] == kc) return 1u << mod;
  return 0;
}

}  // namespace

Result<std::unique_ptr<HotkeyService>> HotkeyService::start(const char* display) {
  DisplayPtr dpy(XOpenDisplay(display));
  if (!dpy) return fail("cannot open the X display");
  int supported = False;  // Bool
  XkbSetDetectableAutoRepeat(dpy.get(), True, &supported);
  std::unique_ptr<HotkeyService> s(new HotkeyService(std::move(dpy)));
  auto* src = reinterpret_cast<Source*>(g_source_new(&g_funcs, sizeof(Source)));
  {
    // The loop's thread reads the source under this lock: filled in under it too, the source is
    // whole before that thread's first look, in a way a race checker can see (GLib's own locks,
    // which order the two as well, are invisible to it).
    std::lock_guard lk(g_source_mu);
    src->service = s.get();
    src->poll.fd = s->fd_;
    src->poll.events = G_IO_IN | G_IO_HUP | G_IO_ERR;
  }
  g_source_add_poll(&src->base, &src->poll);
  g_source_attach(&src->base, nullptr);
  s->source_ = &src->base;
  return s;
}

HotkeyService::HotkeyService(DisplayPtr dpy) : dpy_(std::move(dpy)) {
  fd_ = ConnectionNumber(dpy_.get());
  root_ = DefaultRootWindow(dpy_.get());
  XSelectInput(dpy_.get(), root_, 0);
}

HotkeyService::~HotkeyService() {
  if (source_) {
    {
      std::lock_guard lk(g_source_mu);
      reinterpret_cast<Source*>(source_)->service = nullptr;
    }
    g_source_destroy(source_);
    // The loop's last look at the source (under the lock) is over before our reference goes:
    // GLib orders the two as well, but with locks a race checker cannot see.
    { std::lock_guard lk(g_source_mu); }
    g_source_unref(source_);
  }
  std::lock_guard lk(mu_);
  for (auto& g : grabs_) ungrab(g);
  if (!grabs_.empty()) set_active_hotkey(std::nullopt);
  XSync(dpy_.get(), False);
}

void HotkeyService::set_handler(Handler handler) {
  std::lock_guard lk(mu_);
  handler_ = std::move(handler);
}

void HotkeyService::set_lost_handler(LostHandler handler) {
  std::lock_guard lk(mu_);
  lost_handler_ = std::move(handler);
}

std::vector<unsigned> HotkeyService::lock_masks() {
  std::vector<unsigned> locks = {LockMask};
  if (unsigned m = modifier_of(dpy_.get(), XK_Num_Lock)) locks.push_back(m);
  if (unsigned m = modifier_of(dpy_.get(), XK_Scroll_Lock)) locks.push_back(m);
  std::vector<unsigned> out;
  for (unsigned subset = 0; subset < (1u << locks.size()); ++subset) {
    unsigned mask = 0;
    for (size_t i = 0; i < locks.size(); ++i)
      if (subset & (1u << i)) mask |= locks[i];
    out.push_back(mask);
  }
  return out;
}

Status HotkeyService::grab(Grab& g) {
  xcb_connection_t* c = XGetXCBConnection(dpy_.get());
  std::vector<xcb_void_cookie_t> cookies;
  g.locks = lock_masks();
  for (unsigned locks : g.locks)
    cookies.push_back(xcb_grab_key_checked(
        c, 1, static_cast<xcb_window_t>(root_), static_cast<uint16_t>(g.combo.modifiers | locks),
        static_cast<xcb_keycode_t>(g.keycode), XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  std::optional<uint8_t> error;
  for (auto& cookie : cookies) {
    if (xcb_generic_error_t* e = xcb_request_check(c, cookie)) {
      if (!error) error = e->error_code;
      free(e);
    }
  }
  if (!error) return {};
  ungrab(g);
  if (*error == kBadAccess) return fail("the combination is taken by another application");
  return fail(fmt::format("the X server refused the grab (error {})", *error));
}

void HotkeyService::ungrab(const Grab& g, const Grab* keep) {
  xcb_connection_t* c = XGetXCBConnection(dpy_.get());
  for (unsigned locks : g.locks) {
    if (keep && keep->keycode == g.keycode &&
        std::find(keep->locks.begin(), keep->locks.end(), locks) != keep->locks.end())
      continue;
    xcb_ungrab_key(c, static_cast<xcb_keycode_t>(g.keycode), static_cast<xcb_window_t>(root_),
                   static_cast<uint16_t>(g.combo.modifiers | locks));
  }
  xcb_flush(c);
}

unsigned long HotkeyService::keyboard_changes() {
  std::lock_guard lk(mu_);
  return keyboard_changes_;
}

Status HotkeyService::unregister_all() {
  std::lock_guard lk(mu_);
  for (auto& g : grabs_) ungrab(g);
  grabs_.clear();
  down_keycode_ = 0;
  XSync(dpy_.get(), False);
  set_active_hotkey(std::nullopt);
  return {};
}

Status HotkeyService::register_combo(const platform::Accelerator& combo) {
  std::lock_guard lk(mu_);
  const KeyCode kc = XKeysymToKeycode(dpy_.get(), combo.keysym);
  if (kc == 0) return fail("no key of this keyboard produces it");
  Grab g{combo, kc, {}};
  if (auto st = grab(g); !st) return st;
  grabs_.push_back(g);
  set_active_hotkey(combo);
  return {};
}

bool HotkeyService::pending() {
  std::lock_guard lk(mu_);
  return XPending(dpy_.get()) > 0;
}

void HotkeyService::dispatch() {
  using S = platform::AppHandle::HotkeyState;
  for (;;) {
    std::optional<S> out;
    Handler handler;
    std::vector<std::string> lost;
    LostHandler lost_handler;
    {
      std::lock_guard lk(mu_);
      if (XPending(dpy_.get()) == 0) return;
      XEvent ev;
      XNextEvent(dpy_.get(), &ev);
      if (ev.type == MappingNotify) {
        XRefreshKeyboardMapping(&ev.xmapping);
        // Keycodes and lock bits may have moved. Between an ungrab and the grab after it, a press
        // of the hot key would go to the focused window, and tools that type by binding a spare
        // keycode change the mapping just before their key presses: a grab that still fits
        // stays, and a new one is made before the old one goes.
        const std::vector<unsigned> locks = lock_masks();
        std::vector<Grab> again;
        for (auto& g : grabs_) {
          const KeyCode kc = XKeysymToKeycode(dpy_.get(), g.combo.keysym);
          if (kc == g.keycode && g.locks == locks) {
            again.push_back(g);
            continue;
          }
          Grab n{g.combo, kc, {}};
          Status st = kc == 0 ? fail("no key of this keyboard produces it") : grab(n);
          if (st) {
            ungrab(g, &n);
            again.push_back(std::move(n));
          } else {
            ungrab(g);
            lost.push_back(fmt::format("\"{}\" is no longer registered after a keyboard change: {}",
                                       g.combo.text, st.error()));
            fmt::print(stderr, "[hotkey] {}\n", lost.back());
          }
        }
        if (again.empty() && !grabs_.empty()) set_active_hotkey(std::nullopt);
        grabs_ = std::move(again);
        ++keyboard_changes_;
        lost_handler = lost_handler_;
      } else if (ev.type == KeyRelease) {
        if (ev.xkey.keycode == down_keycode_) {
          down_keycode_ = 0;
          out = S::released;
        }
      } else if (ev.type == KeyPress && ev.xkey.keycode != down_keycode_) {
        // (a repeat of the held key is dropped)
        for (auto& g : grabs_) {
          const unsigned mods = ev.xkey.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
          if (g.keycode == ev.xkey.keycode && mods == g.combo.modifiers) {
            down_keycode_ = ev.xkey.keycode;
            out = S::pressed;
            break;
          }
        }
      }
      if (out) handler = handler_;
    }
    if (out && handler) handler(*out);
    if (lost_handler)
      for (std::string& why : lost) lost_handler(std::move(why));
  }
}

}  // namespace x11
