// The desktop shell's side of the page-call round trip: the shell as the program builds it (its
// windows, bridge, dispatcher and setup step, the stand-in speech engine from the environment),
// with the main page running the loop of page_loop.hpp. Prints the gaps and ends.
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "app_core/setup.hpp"
#include "bench/page_loop.hpp"
#include "desktop/gtk_app.hpp"

int main(int argc, char** argv) {
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv)) {
    fmt::print(stderr, "cannot open the X display\n");
    return 1;
  }
  bench_loop::install_hook();
  const std::vector<std::string> args{"murmurline"};
  static desktop::GtkApp app(args, nullptr);
  if (auto st = app.create_windows(); !st) {
    fmt::print(stderr, "{}\n", st.error());
    return 1;
  }
  bool ready = false;
  app.post_main([&] {
    if (auto st = setup::run(app, args); !st) fmt::print(stderr, "setup: {}\n", st.error());
    ready = true;
  });
  bench_loop::pump_until(&ready, 60);
  desktop::Window* main_window = app.window("main");
  bool loaded = false;
  while (!loaded) {
    bench_loop::pump_for(0.1);
    loaded = !webkit_web_view_is_loading(main_window->view);
  }
  bench_loop::pump_for(2.0);  // the page's own start-up calls settle
  bool done = false;
  bench_loop::run(main_window->view, &done);
  bench_loop::pump_until(&done, 120);
  bench_loop::print_gaps();
  _exit(0);
}
