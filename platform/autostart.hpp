// Launch at login: an XDG autostart entry that starts this program with "--hidden".
//
// The entry is $XDG_CONFIG_HOME/autostart/com.brookvale.stt.desktop (~/.config when that variable
// is not an absolute path), written whole (temporary file and rename). Its Exec line names the
// path of the program file the process was started as, quoted and escaped by the desktop-entry
// rules. Pure functions of the environment and the file system; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace platform::autostart {

// Where the entry lives (the file may not exist).
Result<std::filesystem::path> entry_path();
// The Exec value for `exe` followed by "--hidden", as written in the file (string escapes
// included). Refuses a path that is not UTF-8, holds a line break or control character, or a
// "%" (launchers read it as a field code and drop it).
Result<std::string> exec_value(std::string_view exe);
// The whole entry for `exe`.
Result<std::string> entry_text(std::string_view exe);

// Whether the session would start this program at login: the entry exists, is neither hidden nor
// switched off ("Hidden", "X-GNOME-Autostart-enabled"), and its Exec line starts the program file
// the process was started as (`is_enabled`) or `exe`.
Result<bool> is_enabled();
Result<bool> is_enabled_for(std::string_view exe);
// Writes the entry for the program file the process was started as (refused when that file is
// gone), or for `exe`.
Status enable();
Status enable(std::string_view exe);
// Removes the entry; a missing one is not an error.
Status disable();

}  // namespace platform::autostart
