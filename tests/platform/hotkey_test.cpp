#include "platform/hotkey.hpp"

#include <gtest/gtest.h>

#include <X11/keysym.h>

namespace {

using platform::kModAlt;
using platform::kModControl;
using platform::kModShift;
using platform::kModSuper;

TEST(Accelerator, Parses) {
  struct Case {
    std::string text;
    uint32_t modifiers;
    uint32_t keysym;
  } cases[] = {
      {"Ctrl+Shift+Space", kModControl | kModShift, XK_space},
      {"control+ALT+enter", kModControl | kModAlt, XK_Return},
      {" Super + Return ", kModSuper, XK_Return},
      {"Meta+Cmd+Tab", kModSuper, XK_Tab},
      {"Shift+Esc", kModShift, XK_Escape},
      {"Alt+Escape", kModAlt, XK_Escape},
      {"Ctrl+up", kModControl, XK_Up},
      {"F1", 0, XK_F1},
      {"Shift+F5", kModShift, XK_F5},
      {"Escape", 0, XK_Escape},
      {"Up", 0, XK_Up},
      {"Pause", 0, XK_Pause},
      {"Super+Space", kModSuper, XK_space},
      {"Ctrl+F24", kModControl, XK_F24},
      {"Ctrl+A", kModControl, XK_a},
      {"Ctrl+7", kModControl, XK_7},
      {"Ctrl+,", kModControl, XK_comma},
      {"Alt+é", kModAlt, XK_eacute},
      {"Alt+ж", kModAlt, 0x01000436},
      {"Ctrl+KP_Add", kModControl, XK_KP_Add},
      {"Ctrl+plus", kModControl, XK_plus},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = platform::parse_accelerator(c.text);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->modifiers, c.modifiers);
    EXPECT_EQ(a->keysym, c.keysym);
    EXPECT_EQ(a->text, c.text);
  }
}

TEST(Accelerator, Refuses) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty part in the key combination"},
      {"Ctrl+", "empty part in the key combination"},
      {"Ctrl++A", "empty part in the key combination"},
      {"Ctrl+Shift", "no key, only modifiers"},
      {"Ctrl+A+B", "more than one key: \"A\" and \"B\""},
      {"Ctrl+Nope", "unknown key \"Nope\""},
      {"Ctrl+kp_add", "unknown key \"kp_add\""},
      {"Space", "\"Space\" types a character: add Ctrl, Alt or Super to it"},
      {"a", "\"a\" types a character: add Ctrl, Alt or Super to it"},
      {"Shift+A", "\"A\" types a character: add Ctrl, Alt or Super to it"},
      {"Shift+7", "\"7\" types a character: add Ctrl, Alt or Super to it"},
      {"Enter", "\"Enter\" types a character: add Ctrl, Alt or Super to it"},
      {"Shift+Tab", "\"Tab\" types a character: add Ctrl, Alt or Super to it"},
      {",", "\",\" types a character: add Ctrl, Alt or Super to it"},
      {"é", "\"é\" types a character: add Ctrl, Alt or Super to it"},
      {"ж", "\"ж\" types a character: add Ctrl, Alt or Super to it"},
      {"KP_Add", "\"KP_Add\" types a character: add Ctrl, Alt or Super to it"},
      {"dead_acute", "\"dead_acute\" types a character: add Ctrl, Alt or Super to it"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto a = platform::parse_accelerator(text);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), error);
  }
}

}  // namespace
