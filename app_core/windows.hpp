// Window operations the back end asks of the shell. Main thread.
#pragma once

#include "platform/app_handle.hpp"

namespace shell {

// Shows the main window and gives it the keyboard focus; failures are ignored.
void show_main(platform::AppHandle& app);

}  // namespace shell
