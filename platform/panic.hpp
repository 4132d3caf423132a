// Panics: an exception that escapes a job or a thread.
//
// Every thread is started through `rt::spawn`, which names it and catches what escapes: the
// crash hook sees the panic first (telemetry installs one), then a line goes to standard error
// and the thread ends. `rt::panic` throws with the caller's location and a backtrace taken at the
// throw; for any other exception the C++ runtime's throw is hooked (panic.cpp) so that its report
// carries the throwing frame and the stack at the throw too, not those of the catch. The hook is
// set once at start-up and read from any thread (guarded by its own mutex, never held while the
// hook runs).
#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace rt {

struct PanicInfo {
  std::string message;
  // "file:line:column" for `rt::panic`; for other exceptions the throwing frame
  // ("function+0x1f (module)", or "module+0x1234" without a symbol), or "<unknown>"
  std::string location;
  std::string thread;  // the thread's name, or "<unnamed>"
  std::string backtrace;
  // False when the exception carried no text (a thrown int, say): `message` then only describes
  // its type.
  bool text_payload = true;
};

// The exception `panic` throws; other exceptions escaping a job are panics too.
class Panic : public std::runtime_error {
 public:
  Panic(std::string message, std::string location, std::string backtrace)
      : std::runtime_error(std::move(message)),
        location_(std::move(location)),
        backtrace_(std::move(backtrace)) {}
  const std::string& location() const { return location_; }
  const std::string& backtrace() const { return backtrace_; }

 private:
  std::string location_;
  std::string backtrace_;
};

[[noreturn]] void panic(std::string message,
                        std::source_location loc = std::source_location::current());

using CrashHook = std::function<void(const PanicInfo&)>;
void set_crash_hook(CrashHook hook);

// Describes the exception being handled (call inside a catch block).
PanicInfo describe_current_exception();
// Hands a panic to the crash hook, then prints "thread '<name>' panicked at <loc>:\n<msg>".
void report_panic(const PanicInfo& info);
// Only the hook, without the standard-error line (for guards that print their own line).
void run_crash_hook(const PanicInfo& info);
// A fatal error that is not an exception (a failed start-up step) passes the hook like a panic
// at the caller's place; the caller prints its own line and ends the process.
void run_crash_hook_for_fatal(std::string message,
                              std::source_location loc = std::source_location::current());

// Name of the calling thread as given to `spawn` (or set_thread_name); "<unnamed>" otherwise.
std::string thread_name();
void set_thread_name(const std::string& name);

// Installs std::set_terminate so an exception escaping the main thread is a panic too.
void install_terminate_handler();

std::string capture_backtrace(int skip = 1);

// Starts a thread with a name (empty: unnamed); an escaping exception is a panic that ends it.
template <class F>
std::thread spawn(std::string name, F&& f) {
  return std::thread([name = std::move(name), f = std::forward<F>(f)]() mutable {
    if (!name.empty()) set_thread_name(name);
    try {
      f();
    } catch (...) {
      report_panic(describe_current_exception());
    }
  });
}

// `spawn` for a thread the program can do without: when the system refuses a new thread (EAGAIN
// at the process or user limit) the error is the system's text, and `f` is destroyed unrun.
template <class F>
std::expected<std::thread, std::string> try_spawn(std::string name, F&& f) {
  try {
    return spawn(std::move(name), std::forward<F>(f));
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
}

}  // namespace rt
