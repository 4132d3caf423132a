// The setup step: turns a bare shell into the running application. Runs once, on the main thread,
// once the shell is ready and before it handles any page call: reads the settings, starts the
// speech worker and telemetry, registers `AppState` and `library::Library`, applies the library's
// retention period, registers the hot key, shows the windows the user expects and builds the
// status-bar icon. Everything it starts is detached and lives until the process ends.
#pragma once

#include <string>
#include <vector>

#include "platform/app_handle.hpp"
#include "platform/result.hpp"

namespace setup {

// `args` are the process's arguments, the program path included ("--hidden" keeps the main window
// hidden). An error is fatal to the caller.
Status run(platform::AppHandle& app, const std::vector<std::string>& args);

// The exit handling: closes telemetry (giving it its time to record "app_close" and write its
// queue) when the shared state exists. The caller then ends the process.
void on_exit(platform::AppHandle& app);

}  // namespace setup
