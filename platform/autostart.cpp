#include "platform/autostart.hpp"

#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "config/app_config.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/program_path.hpp"
#include "platform/utf8.hpp"

namespace fs = std::filesystem;

namespace platform::autostart {

namespace {

// Characters that make an Exec argument need double quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

}  // namespace

Result<fs::path> entry_path() {
  fs::path base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    std::string h = home && *home ? home : "";
    if (h.empty()) {
      if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) h = pw->pw_dir;
    }
    if (h.empty()) return fail("could not resolve the home folder");
    base = fs::path(h) / ".config";
  }
  return base / "autostart" / fmt::format("{}.desktop", config::kIdentifier);
}

Result<std::string> exec_value(std::string_view exe) {
  if (!utf8::valid(exe))
    return fail("cannot register launch at login: the program's path is not valid UTF-8");
  for (unsigned char ch : exe) {
    if (ch < 0x20 || ch == 0x7f)
      return fail(
          "cannot register launch at login: the program's path holds a line break or a control "
          "character");
  }
  if (exe.find('%') != std::string_view::npos)
    return fail("cannot register launch at login: the program's path holds a \"%\"");

  // First the Exec quoting, then the escaping every string value gets (backslash doubled).
  std::string arg;
  if (exe.find_first_of(kReserved) == std::string_view::npos) {
    arg = exe;
  } else {
    arg = "\"";
    for (char ch : exe) {
      if (ch == '"' || ch == '`' || ch == '$' || ch == '\\') arg += '\\';
      arg += ch;
    }
    arg += '"';
  }
  std::string value;
  for (char ch : arg) {
    if (ch == '\\') value += '\\';
    value += ch;
  }
  return value + " --hidden";
}

Result<std::string> entry_text(std::string_view exe) {
  auto exec = exec_value(exe);
  if (!exec) return fail(exec.error());
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      config::kProductName, *exec);
}

Result<bool> is_enabled() {
  auto exe = program_path();
  // A program file that is gone cannot be ours to start either.
  if (!exe) return false;
  return is_enabled_for(exe->native());
}

Result<bool> is_enabled_for(std::string_view exe) {
  auto path = entry_path();
  if (!path) return fail(path.error());
  std::error_code ec;
  if (!fs::exists(*path, ec)) {
    if (ec) return fail(os_error(ec));
    return false;
  }
  // Read as the session's autostart reads it: a key file whose string values are unescaped and
  // whose Exec value is split by the shell-quoting rules.
  GKeyFile* file = g_key_file_new();
  bool on = false;
  if (g_key_file_load_from_file(file, path->c_str(), G_KEY_FILE_NONE, nullptr)) {
    constexpr const char* kGroup = "Desktop Entry";
    auto flag = [&](const char* key, bool fallback) {
      GError* e = nullptr;
      const gboolean v = g_key_file_get_boolean(file, kGroup, key, &e);
      if (e) {
        g_error_free(e);
        return fallback;
      }
      return v != FALSE;
    };
    const bool hidden = flag("Hidden", false);
    const bool enabled = flag("X-GNOME-Autostart-enabled", true);
    if (!hidden && enabled) {
      if (gchar* exec = g_key_file_get_string(file, kGroup, "Exec", nullptr)) {
        int argc = 0;
        gchar** argv = nullptr;
        if (g_shell_parse_argv(exec, &argc, &argv, nullptr)) {
          on = argc >= 1 && std::string_view(argv[0]) == exe;
          g_strfreev(argv);
        }
        g_free(exec);
      }
    }
  }
  g_key_file_free(file);
  return on;
}

Status enable() {
  auto exe = program_path();
  if (!exe) return fail(fmt::format("cannot register launch at login: {}", exe.error()));
  return enable(exe->native());
}

Status enable(std::string_view exe) {
  auto text = entry_text(exe);
  if (!text) return fail(text.error());
  auto path = entry_path();
  if (!path) return fail(path.error());
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return fail(os_error(ec));
  return files::write_whole(*path, *text);
}

Status disable() {
  auto path = entry_path();
  if (!path) return fail(path.error());
  std::error_code ec;
  fs::remove(*path, ec);
  if (ec) return fail(os_error(ec));
  return {};
}

}  // namespace platform::autostart
