#include "app_core/headless.hpp"

#include <unistd.h>

#include <iostream>

#include <fmt/format.h>

#include "app_core/dispatch.hpp"
#include "app_core/models_download.hpp"
#include "app_core/setup.hpp"
#include "config/app_config.hpp"
#include "platform/panic.hpp"

namespace headless {

HeadlessApp::HeadlessApp(std::FILE* out, Result<std::filesystem::path> config_dir)
    : out_(out), dir_(std::move(config_dir)) {}

void HeadlessApp::spawn_task(std::function<void()> fn) {
  rt::spawn("async", std::move(fn)).detach();
}

void HeadlessApp::write_line(const ojson& line) {
  std::string text = dump_compact(line);
  text += '\n';
  std::lock_guard lk(out_mu_);
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

void HeadlessApp::deliver(std::string_view event, const ojson& payload) {
  write_line(ojson{{"event", event}, {"payload", payload}});
}

void HeadlessApp::record_shell_call(std::string_view what, std::string_view arg) {
  fmt::print(stderr, "[headless] {} {}\n", what, arg);
}

void HeadlessApp::handle_line(const std::string& line) {
  handle_request(*this, line, [this](const ojson& l) { write_line(l); });
}

void handle_request(platform::AppHandle& app, const std::string& line,
                    std::function<void(const ojson&)> write_line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  auto req = dispatch::parse_request(line);
  if (!req) {
    write_line(
        ojson{{"id", std::move(req.error().id)}, {"ok", false}, {"error", req.error().message}});
    return;
  }
  // Developer builds only: tests make the main thread fail as a fault in the program would, to see
  // that the program's own panic handling reaches the crash hook.
  if (config::kDevRoot && req->cmd == "dev_panic") {
    app.post_main([] { rt::panic("a panic asked for over the developer protocol"); });
    return;
  }
  app.post_main([&app, write_line, id = std::move(req->id), cmd = std::move(req->cmd),
                 args = std::move(req->args)]() mutable {
    auto answer = [write_line, id](dispatch::Reply r) {
      if (r)
        write_line(ojson{{"id", id}, {"ok", true}, {"result", std::move(*r)}});
      else
        write_line(ojson{{"id", id}, {"ok", false}, {"error", r.error()}});
    };
    if (!dispatch::Dispatcher::instance().invoke(app, cmd, std::move(args), answer))
      answer(fail(dispatch::not_found_text(cmd)));
  });
}

void run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // Developer builds only: end-to-end tests point the downloads at a model server of their own.
  // A release build has no way to change where models come from.
  // The engine pack they serve is checked against a digest of theirs the same way.
  constexpr std::string_view kModelsUrlFlag = "--dev-models-url=";
  constexpr std::string_view kPackDigestFlag = "--dev-engine-pack-sha256=";
  if (config::kDevRoot) {
    auto cfg = models::DownloadConfig::built_in();
    bool changed = false;
    for (const auto& a : args) {
      if (a.starts_with(kModelsUrlFlag)) {
        cfg.models_url = a.substr(kModelsUrlFlag.size());
        changed = true;
      } else if (a.starts_with(kPackDigestFlag)) {
        cfg.engine_pack_sha256 = a.substr(kPackDigestFlag.size());
        changed = true;
      }
    }
    if (changed) models::testing::set_download_config(std::move(cfg));
  }
  // Static: threads that outlive the main loop (detached by design) may still use it.
  static HeadlessApp app(stdout, platform::default_config_dir());

  app.post_main([args] {
    if (auto st = setup::run(app, args); !st) {
      // Once telemetry has started, the hook keeps a crash report for the next start.
      const std::string text = fmt::format("Failed to setup app: {}", st.error());
      rt::run_crash_hook_for_fatal(text);
      fmt::print(stderr, "{}\n", text);
      std::fflush(stdout);
      _exit(101);
    }
  });
  rt::spawn("stdin", [] {
    std::string line;
    while (std::getline(std::cin, line)) app.handle_line(line);
    // End of input is the "Quit" of this shell.
    app.post_main([] {
      setup::on_exit(app);
      std::fflush(stdout);
      std::fflush(stderr);
      _exit(0);
    });
  }).detach();
  app.run_main_loop();
  _exit(0);
}

}  // namespace headless
