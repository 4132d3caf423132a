// Owners of X11 handles, and the hot key the desktop currently has registered (which text
// injection must wait out: keys typed while its keys are down reach the hot key's own grab, or
// become shortcuts under its modifiers).
#pragma once

#include "x11/xlib.hpp"

#include <memory>
#include <optional>

#include "platform/hotkey.hpp"

namespace x11 {

struct DisplayCloser {
  void operator()(Display* d) const {
    if (d) XCloseDisplay(d);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

template <class T>
struct XFreeDeleter {
  void operator()(T* p) const {
    if (p) XFree(p);
  }
};

// Set by the hot-key service whenever its registration changes (none: no hot key). Any thread.
void set_active_hotkey(std::optional<platform::Accelerator> combo);
std::optional<platform::Accelerator> active_hotkey();

}  // namespace x11
