// The global hot-key service on X11: passive key grabs on the root window, on an X connection of
// its own that the GLib main loop watches, so presses and releases reach the handler on the main
// thread.
//
// Each combination is grabbed under every combination of Caps Lock, Num Lock and Scroll Lock (a
// lock without a modifier bit is skipped), and again after a keyboard mapping change that moved
// its key or the lock bits (the new grabs are made before the old ones that they do not cover are
// released, under the masks those were made with, so a press during the change is never lost; a
// grab that still fits is left alone; a combination that cannot be grabbed again is dropped,
// reported on standard error and to the lost handler, and no longer the active hot key). Detectable
// auto-repeat makes a held key one press and one release; the repeats in between are dropped. The
// grab stays while the key is down: the server turns it into a keyboard grab that ends with the
// release, so neither the repeats nor the release leak to the focused window. Grabs go out as
// checked XCB requests: a combination another client holds is an error returned to the caller,
// never a trip through the process's X error handler (which GDK replaces, and which drops errors
// of connections GDK did not open).
//
// Thread-safety: the methods may be called from any thread; `mu_` guards the connection and the
// grab list and is never held while a handler runs. The service may be destroyed on any thread:
// the loop's callbacks reach it under a lock of their own (taken before `mu_`), which the
// destructor takes to cut them off; the handler must not destroy the service.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/app_handle.hpp"
#include "platform/hotkey.hpp"
#include "x11/display.hpp"

typedef struct _GSource GSource;

namespace x11 {

class HotkeyService {
 public:
  using Handler = platform::AppHandle::HotkeyHandler;
  using LostHandler = platform::AppHandle::HotkeyLostHandler;

  // Opens `display` (none: $DISPLAY) and attaches its source to the default GLib main context.
  static Result<std::unique_ptr<HotkeyService>> start(const char* display = nullptr);
  ~HotkeyService();
  HotkeyService(const HotkeyService&) = delete;
  HotkeyService& operator=(const HotkeyService&) = delete;

  void set_handler(Handler handler);
  // Told, on the loop's thread, why a registered combination was dropped after a keyboard change.
  void set_lost_handler(LostHandler handler);
  Status unregister_all();
  Status register_combo(const platform::Accelerator& combo);

  // Reads and handles what the connection has queued (the GLib source's dispatch).
  void dispatch();
  bool pending();
  int fd() const { return fd_; }
  // Keyboard mapping changes handled so far, grabs made again included (tests wait on it).
  unsigned long keyboard_changes();

 private:
  explicit HotkeyService(DisplayPtr dpy);
  struct Grab {
    platform::Accelerator combo;
    unsigned keycode = 0;
    std::vector<unsigned> locks;  // the lock masks it was grabbed under (the map of that time)
  };
  // With `mu_` held. Grabs `g` under every lock combination of the current modifier map (noted
  // in `g.locks`); undoes its own grabs on failure.
  Status grab(Grab& g);
  // With `mu_` held. Ungrabs exactly what `grab` grabbed, whatever the map is now, but for what
  // `keep` (grabbed since) holds too.
  void ungrab(const Grab& g, const Grab* keep = nullptr);
  std::vector<unsigned> lock_masks();

  std::mutex mu_;
  DisplayPtr dpy_;
  int fd_ = -1;
  unsigned long root_ = 0;
  std::vector<Grab> grabs_;
  unsigned down_keycode_ = 0;  // the grabbed key now held, 0 when none
  unsigned long keyboard_changes_ = 0;
  Handler handler_;
  LostHandler lost_handler_;
  GSource* source_ = nullptr;
};

}  // namespace x11
