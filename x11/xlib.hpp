// Xlib and its extensions, included in one place: Xlib defines `Status` as a macro, which would
// replace the project's own `Status` type in every header that follows.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#undef Status
