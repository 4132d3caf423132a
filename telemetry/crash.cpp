#include "telemetry/crash.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "telemetry/api_base.hpp"
#include "telemetry/scrub.hpp"
#include "telemetry/telemetry.hpp"
#include "telemetry/upload.hpp"

namespace telemetry {
namespace files = platform::files;
namespace {

// The location and the thread name are short by nature; the cap only bounds a hostile file.
constexpr size_t kMaxShortFieldBytes = 2000;

std::string thread_label(const std::string& name) {
  if (name != "<unnamed>") return name;
  // The main thread has no name of its own.
  return ::gettid() == ::getpid() ? "main" : "unnamed";
}

CrashReport clean(CrashReport r) {
  r.message = cap_bytes(scrub(r.message), kMaxMessageBytes);
  r.location = cap_bytes(scrub(r.location), kMaxShortFieldBytes);
  r.thread = cap_bytes(r.thread, kMaxShortFieldBytes);
  r.backtrace = cap_bytes(scrub(r.backtrace), kMaxBacktraceBytes);
  return r;
}

}  // namespace

CrashReport make_report(const rt::PanicInfo& info) {
  CrashReport r;
  r.message = info.text_payload ? info.message : "non-string panic payload";
  r.location = info.location;
  r.thread = thread_label(info.thread);
  r.backtrace = info.backtrace.empty() ? rt::capture_backtrace(2) : info.backtrace;
  return clean(std::move(r));
}

std::string report_json(const CrashReport& report) {
  ojson j = ojson::object();
  j["message"] = report.message;
  j["location"] = report.location;
  j["thread"] = report.thread;
  j["backtrace"] = report.backtrace;
  return dump_compact(j);
}

std::optional<CrashReport> parse_report(std::string_view text) {
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  CrashReport r;
  for (auto [key, field] : {std::pair{"message", &r.message}, std::pair{"location", &r.location},
                            std::pair{"thread", &r.thread}, std::pair{"backtrace", &r.backtrace}}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return r;
}

void write_report(const std::filesystem::path& dir, const CrashReport& report) {
  std::error_code ec;
  if (!dir.empty()) std::filesystem::create_directories(dir, ec);
  files::write_whole(dir / kCrashFile, report_json(report),
                     {.mode = 0600, .temp = files::TempName::PerThread});
}

void panic_hook(const rt::PanicInfo& info) {
  // Nothing may escape: the hook runs inside the panic helper's own handler.
  try {
    if (!ENABLED.load(std::memory_order_relaxed)) return;
    const std::filesystem::path* dir = CRASH_DIR.get();
    if (!dir) return;
    struct stat st;
    if (::stat((*dir / kCrashFile).c_str(), &st) == 0) return;
    write_report(*dir, make_report(info));
  } catch (...) {
  }
}

void upload_pending_crash(const std::filesystem::path& dir, HttpClient& client,
                          const std::string& app, const std::string& version,
                          const std::string& install_id, const std::string& os) {
  const std::filesystem::path file = dir / kCrashFile;
  auto read = files::read_whole(file, kMaxCrashFileBytes);
  if (!read) {
    if (read.error() == EFBIG) files::remove_quietly(file);
    return;
  }
  auto parsed = parse_report(*read);
  if (!parsed) {
    files::remove_quietly(file);
    return;
  }
  // The file may come from an older build or another hand: mask and cap it again.
  CrashReport r = clean(std::move(*parsed));
  json body = json::object();
  body["app"] = app;
  body["backtrace"] = r.backtrace;
  body["installId"] = install_id;
  body["location"] = r.location;
  body["message"] = r.message;
  body["os"] = os;
  body["thread"] = r.thread;
  body["version"] = version;
  if (client.post_json(api_base() + "/api/crash", dump_compact(body))) files::remove_quietly(file);
}

}  // namespace telemetry
