// Types TEXT into the focused window through the X11 keyboard, as dictation does, then exits. The
// X11 tests kill it midway to leave what a crashed run leaves behind.
//   typing_child TEXT
#include "x11/keyboard.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto kb = x11::Keyboard::open();
  if (!kb) return 1;
  return kb->type(argv[1]) ? 0 : 1;
}
