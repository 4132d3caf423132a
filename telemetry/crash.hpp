// Crash reports: the hook that records one scrubbed report in "crash-pending.json" when any
// thread panics, and the upload of that file by the next start.
//
// `panic_hook` runs on the panicking thread (several may panic at once): it takes no lock, reads
// `ENABLED` and `CRASH_DIR`, and writes the file under a temporary name that it renames, so the
// file always holds one whole report. The standard handling (the line on standard error, the end
// of the thread) follows it in the panic helper. The upload runs on the telemetry thread while it
// starts, before it handles any message.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/panic.hpp"

namespace telemetry {

class HttpClient;

inline constexpr const char* kCrashFile = "crash-pending.json";
inline constexpr size_t kMaxMessageBytes = 2000;
inline constexpr size_t kMaxBacktraceBytes = 8000;
// A file larger than any report the hook can write is not ours: it is removed unsent.
inline constexpr size_t kMaxCrashFileBytes = 128 * 1024;

struct CrashReport {
  std::string message;
  std::string location;
  std::string thread;
  std::string backtrace;
};

// The report for a panic, scrubbed and capped. Call it on the panicking thread: the thread name
// "main" is recognised there, and inside a catch block the exception tells whether the payload
// was text.
CrashReport make_report(const rt::PanicInfo& info);
// Keys in record order: message, location, thread, backtrace.
std::string report_json(const CrashReport& report);
// The whole text must be one object whose four keys are strings (other keys ignored).
std::optional<CrashReport> parse_report(std::string_view text);
// Writes the report into `dir` (created with its parents) with mode 0600; errors ignored.
void write_report(const std::filesystem::path& dir, const CrashReport& report);

// The process's crash hook (installed by `Telemetry::start`).
void panic_hook(const rt::PanicInfo& info);

// Sends the waiting report of `dir`, if any, to api_base + "/api/crash": removed when any answer
// arrives or when it does not parse, kept when no answer came.
void upload_pending_crash(const std::filesystem::path& dir, HttpClient& client,
                          const std::string& app, const std::string& version,
                          const std::string& install_id, const std::string& os);

}  // namespace telemetry
