// The launch-at-login entry: program paths with characters the Exec rules quote, escape or
// refuse, written and read back by GIO the way a session's autostart reads it.
#include "platform/autostart.hpp"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// The arguments GIO launches for the written entry: the Exec value as its key-file reader gives
// it, split by its shell-quoting rules (what g_desktop_app_info_launch does with it).
std::vector<std::string> read_back(const fs::path& entry) {
  std::vector<std::string> out;
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (!info) return out;
  char* exec = g_desktop_app_info_get_string(info, "Exec");
  int argc = 0;
  char** argv = nullptr;
  if (exec && g_shell_parse_argv(exec, &argc, &argv, nullptr)) {
    for (int i = 0; i < argc; ++i) out.push_back(argv[i]);
    g_strfreev(argv);
  }
  g_free(exec);
  g_object_unref(info);
  return out;
}

TEST(Autostart, ProgramPathsWithReservedCharactersReadBackExactly) {
  const char* kNames[] = {
      "murmurline",    "with space",    "quote\"d",   "single'quote", "dollar$HOME",
      "back\\slash",   "back`tick`",    "semi;colon", "amp&and",      "ünïcødé",
      "tab-less(par)", "star*and?mark", "hash#tag",
  };
  testing_support::TempDir tmp;
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    fs::path exe = tmp / "bin" / name;
    testing_support::write_file(exe, "#!/bin/sh\n");
    fs::permissions(exe, fs::perms::owner_all);
    auto text = platform::autostart::entry_text(exe.native());
    ASSERT_TRUE(text) << text.error();
    fs::path entry = tmp / "a.desktop";
    ASSERT_TRUE(platform::files::write_whole(entry, *text));
    EXPECT_EQ(read_back(entry), (std::vector<std::string>{exe.native(), "--hidden"})) << *text;
  }
}

TEST(Autostart, PathsGioCannotCarryAreRefusedWithAMessage) {
  const struct {
    std::string path;
    const char* says;
  } kCases[] = {
      {"/opt/100%/murmurline", "\"%\""},
      {"/opt/line\nbreak/murmurline", "line break"},
      {std::string("/opt/\xff\xfe/murmurline"), "UTF-8"},
  };
  for (auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto text = platform::autostart::entry_text(c.path);
    ASSERT_FALSE(text);
    EXPECT_NE(text.error().find(c.says), std::string::npos) << text.error();
    EXPECT_TRUE(text.error().starts_with("cannot register launch at login")) << text.error();
  }
}

TEST(Autostart, EntryFollowsXdgConfigHomeOnlyWhenAbsolute) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  std::string saved = old ? old : "";
  const char* old_home = std::getenv("HOME");
  std::string saved_home = old_home ? old_home : "";
  setenv("XDG_CONFIG_HOME", "/x/cfg", 1);
  EXPECT_EQ(*platform::autostart::entry_path(), "/x/cfg/autostart/com.brookvale.stt.desktop");
  setenv("XDG_CONFIG_HOME", "relative/cfg", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(*platform::autostart::entry_path(),
            "/home/u/.config/autostart/com.brookvale.stt.desktop");
  if (old)
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
  if (old_home)
    setenv("HOME", saved_home.c_str(), 1);
  else
    unsetenv("HOME");
}

}  // namespace
