// The application's default window icon: a 512 x 512 RGBA picture drawn at build time
// (config/make_icon.cpp) and linked into the program as read-only bytes. Every thread may read it;
// nothing frees it.
#pragma once

#include <span>

namespace config {

// Straight (not premultiplied) 8-bit RGBA, rows from the top: pixel (x, y) starts at byte
// 4 * (width * y + x).
struct Icon {
  int width;
  int height;
  std::span<const unsigned char> rgba;
};

const Icon& default_icon();

}  // namespace config
