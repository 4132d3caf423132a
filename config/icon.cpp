#include "config/icon.hpp"

#include "config/icon_stamp.hpp"

// The raw pixels written by make_icon at build time, linked in whole.
asm(R"(
  .section .rodata
  .balign 16
  .global mm_default_icon_rgba
mm_default_icon_rgba:
  .incbin ")" MM_ICON_RGBA_PATH R"("
  .global mm_default_icon_rgba_end
mm_default_icon_rgba_end:
  .previous
)");

extern "C" const unsigned char mm_default_icon_rgba[];
extern "C" const unsigned char mm_default_icon_rgba_end[];

namespace config {

const Icon& default_icon() {
  static const Icon icon{512, 512,
                         std::span<const unsigned char>(
                             mm_default_icon_rgba,
                             static_cast<size_t>(mm_default_icon_rgba_end - mm_default_icon_rgba))};
  // Ties this object to the exact bytes linked in (see icon_stamp.hpp).
  static_assert(MM_ICON_FNV1A != 0);
  return icon;
}

}  // namespace config
