// murmurline: the desktop program. One instance per user; the application context is built on a
// thread of its own; then GTK (X11), the hidden windows, the setup step and the event loop.
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <glib-unix.h>

#include "app_core/app_commands.hpp"
#include "app_core/headless.hpp"
#include "app_core/setup.hpp"
#include "app_core/whisper.hpp"
#include "config/app_config.hpp"
#include "config/icon.hpp"
#include "config/windows.hpp"
#include "desktop/gtk_app.hpp"
#include "desktop/single_instance.hpp"
#include "platform/panic.hpp"
#include "platform/program_path.hpp"
#include "web/assets.hpp"

namespace {

[[noreturn]] void fatal(const std::string& text) {
  fmt::print(stderr, "{}\n", text);
  std::fflush(stderr);
  _exit(1);
}

// The application context: the window table, the page table and the icon, checked once. It holds
// only fixed data, so building it can fail only by running out of memory (a panic).
struct Context {
  std::span<const config::WindowConfig> windows;
  std::span<const web::Asset> assets;
  const config::Icon* icon;
};

Context build_context() {
  Context c{config::kWindows, web::all(), &config::default_icon()};
  for (const config::WindowConfig& w : c.windows)
    if (!web::resolve(w.url)) throw std::runtime_error(fmt::format("no page for {}", w.label));
  return c;
}

// Built on a thread with an 8 MiB stack, joined at once.
Context context_on_own_thread() {
  struct Slot {
    Context ctx{};
    bool panicked = false;
  } slot;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t th;
  int rc = pthread_create(
      &th, &attr,
      [](void* p) -> void* {
        auto* s = static_cast<Slot*>(p);
        try {
          s->ctx = build_context();
        } catch (...) {
          s->panicked = true;
        }
        return nullptr;
      },
      &slot);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack");
  pthread_join(th, nullptr);
  if (slot.panicked) {
    fmt::print(stderr, "the generated application context panicked during creation\n");
    std::fflush(stderr);
    _exit(101);
  }
  return slot.ctx;
}

bool has_arg(const std::vector<std::string>& args, std::string_view a) {
  for (size_t i = 1; i < args.size(); ++i)
    if (args[i] == a) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else: an upgrade may replace the program file while it runs.
  platform::remember_program_path();
  // Before any thread starts: changing the environment later races with getenv elsewhere.
  whisper::set_process_environment();
  std::signal(SIGPIPE, SIG_IGN);
  rt::install_terminate_handler();
  const std::vector<std::string> args(argv, argv + argc);
  // Developer builds only: tests drive the back end over standard input, or the views through
  // WebKitWebDriver. A release build has neither door.
  const bool dev_stdin = config::kDevRoot && has_arg(args, "--dev-stdin");
  const bool automation = config::kDevRoot && has_arg(args, "--automation");

  // One instance, before anything else.
  auto cfg = platform::default_config_dir();
  auto dir = desktop::instance_dir(cfg ? *cfg : std::filesystem::path());
  if (!dir) fatal(fmt::format("cannot find a folder for the instance lock: {}", dir.error()));
  std::error_code ec;
  const char* sid = std::getenv("DESKTOP_STARTUP_ID");
  desktop::Launch launch{args, std::filesystem::current_path(ec).string(), sid ? sid : ""};
  auto got = desktop::acquire(*dir, launch);
  if (!got) fatal(fmt::format("cannot take the instance lock: {}", got.error()));
  if (auto* fwd = std::get_if<desktop::Forwarded>(&*got)) _exit(fwd->exit_code);
  static desktop::Instance instance = std::move(std::get<desktop::Instance>(*got));

  (void)context_on_own_thread();

  // X11 only, set here rather than through GDK_BACKEND, which browsers we launch would inherit.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv))
    fatal("cannot open the X display (Murmurline needs X11 or XWayland)");

  static desktop::GtkApp app(args, &instance);
  if (automation) app.allow_automation();
  if (auto st = app.create_windows(); !st)
    fatal(fmt::format("Failed to setup app: {}", st.error()));

  app.start_dictation_services();

  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(
        sig, [](gpointer) -> gboolean { app.exit_now(0); }, nullptr);

  instance.listen([](const desktop::Launch& l) {
    app.set_startup_id(l.startup_id);
    app.run_on_main([] { shell::show_main(app); });
  });

  if (dev_stdin) {
    static std::mutex out_mu;
    static auto write_line = [](const ojson& line) {
      std::string text = dump_compact(line) + "\n";
      std::lock_guard lk(out_mu);
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    };
    app.set_event_sink([](std::string_view event, const ojson& payload) {
      write_line(ojson{{"event", event}, {"payload", payload}});
    });
    rt::spawn("stdin", [] {
      std::string line;
      while (std::getline(std::cin, line)) headless::handle_request(app, line, write_line);
      app.request_exit(0);
    }).detach();
  }

  // The ready event: the windows exist (hidden); the setup step runs before any page call.
  app.post_main([args] {
    if (auto st = setup::run(app, args); !st) {
      // Once telemetry has started, the hook keeps a crash report for the next start.
      const std::string text = fmt::format("Failed to setup app: {}", st.error());
      rt::run_crash_hook_for_fatal(text);
      fmt::print(stderr, "{}\n", text);
      std::fflush(stderr);
      _exit(101);
    }
  });
  gtk_main();
  _exit(0);
}
