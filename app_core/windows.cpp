#include "app_core/windows.hpp"

namespace shell {

void show_main(platform::AppHandle& app) {
  app.show_window("main");
  app.focus_window("main");
}

}  // namespace shell
