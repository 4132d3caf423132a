// Xlib and its extensions, included in one place: Xlib defines `Status`, `None` and `Bool` as
// macros, which would replace the project's own `Status` type and GoogleTest's `None` and `Bool` in
// every header that follows.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#undef Status
#undef None
#undef Bool
