// The launch-at-login entry: program paths with characters the Exec rules quote, escape or
// refuse, written and read back by GIO the way a session's autostart reads it.
#include "platform/autostart.hpp"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <optional>

#include "platform/files.hpp"
#include "platform/program_path.hpp"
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

// Sets XDG_CONFIG_HOME for the test's life.
class ConfigHome {
 public:
  explicit ConfigHome(const fs::path& dir) {
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) saved_ = old;
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  }
  ~ConfigHome() {
    if (saved_)
      setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    else
      unsetenv("XDG_CONFIG_HOME");
  }

 private:
  std::optional<std::string> saved_;
};

TEST(Autostart, AnEntryCountsOnlyWhenTheSessionWouldStartThisProgramFromIt) {
  testing_support::TempDir tmp;
  ConfigHome home(tmp / "cfg");
  const std::string exe = (tmp / "bin" / "with space").native();
  const std::string ours = *platform::autostart::entry_text(exe);
  auto replaced = [&](std::string text, std::string_view from, std::string_view to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const struct {
    const char* what;
    std::optional<std::string> text;  // none: no entry
    bool on;
  } kCases[] = {
      {"ours", ours, true},
      {"no entry", std::nullopt, false},
      {"hidden (how a desktop removes a system entry)", ours + "Hidden=true\n", false},
      {"hidden false", ours + "Hidden=false\n", true},
      {"switched off in the session settings",
       replaced(ours, "X-GNOME-Autostart-enabled=true", "X-GNOME-Autostart-enabled=false"), false},
      {"another program", *platform::autostart::entry_text("/usr/bin/other"), false},
      {"our name inside another program's path", *platform::autostart::entry_text(exe + "-old"),
       false},
      {"not a desktop entry", std::string("Exec=\"") + exe + "\" --hidden\n", false},
      {"no Exec line", "[Desktop Entry]\nType=Application\nName=Murmurline\n", false},
      // Sized, so the bytes after the NUL are written too: an entry of ours behind them.
      {"not a key file", std::string("\xff\x00garbage\n", 10) + ours, false},
  };
  const fs::path entry = *platform::autostart::entry_path();
  fs::create_directories(entry.parent_path());
  for (auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(entry, ec);
    if (c.text) {
      ASSERT_TRUE(platform::files::write_whole(entry, *c.text));
    }
    auto on = platform::autostart::is_enabled_for(exe);
    ASSERT_TRUE(on) << on.error();
    EXPECT_EQ(*on, c.on);
  }
  // Switching it on again writes an entry the session starts.
  ASSERT_TRUE(platform::autostart::enable(exe));
  EXPECT_TRUE(*platform::autostart::is_enabled_for(exe));
}

TEST(ProgramPath, AProgramFileThatIsGoneIsRefusedWithAPlainMessage) {
  testing_support::TempDir tmp;
  const fs::path exe = tmp / "murmurline";
  testing_support::write_file(exe, "#!/bin/sh\n");
  fs::permissions(exe, fs::perms::owner_all);
  EXPECT_EQ(*platform::usable_program_path(exe), exe);
  // What /proc/self/exe reads once an upgrade replaced the running file, and a removed one.
  for (const fs::path& gone : {fs::path(exe.native() + " (deleted)"), tmp / "removed"}) {
    auto r = platform::usable_program_path(gone);
    ASSERT_FALSE(r) << gone;
    EXPECT_NE(r.error().find(gone.native()), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("no longer there"), std::string::npos) << r.error();
  }
  // The running test program itself is there.
  auto self = platform::program_path();
  ASSERT_TRUE(self) << self.error();
  EXPECT_TRUE(fs::is_regular_file(*self));
}

}  // namespace
