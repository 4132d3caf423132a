// The headless shell: the whole back end driven over JSON lines instead of web views.
//
// Each standard-input line {"id": N, "cmd": "name", "args": {...}} is dispatched as a page's call;
// its answer is one standard-output line {"id": N, "ok": true, "result": ...} or {"id": N, "ok":
// false, "error": "text"}, and every event is a line {"event": "name", "payload": ...}. Windows,
// the status-bar icon and the hot key are no-ops noted on standard error. End of input ends the
// program the way "Quit" does.
//
// Threads: the process's main thread runs the main loop (the setup step and every "main"
// command); one thread reads standard input; "async" commands run on threads of their own. Output
// lines are written whole under one lock (a leaf), from whichever thread answers or emits.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/app_handle.hpp"
#include "platform/main_loop.hpp"

namespace headless {

class HeadlessApp : public platform::AppHandle {
 public:
  HeadlessApp(std::FILE* out, Result<std::filesystem::path> config_dir);

  Result<std::filesystem::path> config_dir() const override { return dir_; }
  void post_main(std::function<void()> fn) override { loop_.post(std::move(fn)); }
  void spawn_task(std::function<void()> fn) override;

  // Handles one input line: dispatches it on the main thread, answering on `out`.
  void handle_line(const std::string& line);
  // Runs the main loop on the calling thread until `quit`.
  void run_main_loop() { loop_.run(); }
  void quit() { loop_.quit(); }

 protected:
  void deliver(std::string_view event, const ojson& payload) override;
  void record_shell_call(std::string_view what, std::string_view arg) override;

 private:
  void write_line(const ojson& line);

  std::FILE* out_;
  Result<std::filesystem::path> dir_;
  std::mutex out_mu_;
  platform::MainLoop loop_;
};

// One request line dispatched on `app`'s main thread; the answer line goes to `write` (from
// whichever thread answers). Shared with the desktop program's developer stdin mode. Developer
// builds also take "dev_panic", which panics on the main thread (no answer).
void handle_request(platform::AppHandle& app, const std::string& line,
                    std::function<void(const ojson&)> write);

// The program: setup, then requests from standard input until it ends. Never returns.
[[noreturn]] void run(int argc, char** argv);

}  // namespace headless
