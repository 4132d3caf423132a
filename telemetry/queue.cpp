#include "telemetry/queue.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cmath>
#include <random>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/utf8.hpp"

namespace telemetry {
namespace files = platform::files;
namespace {

// Ids are tiny; anything bigger is not an id file of ours.
constexpr size_t kMaxIdFileBytes = 4096;

bool is_hex_id(std::string_view s) {
  if (s.size() < 16 || s.size() > kMaxIdLength) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

void random_bytes(unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(r);
  }
  if (got < n) {
    // getrandom is missing only on kernels older than 3.17; random_device reads the same source.
    std::random_device rd;
    for (; got < n; ++got) out[got] = static_cast<unsigned char>(rd());
  }
}

}  // namespace

std::string event_line(const Event& ev) {
  ojson j = ojson::object();
  j["e"] = ev.e;
  if (ev.d) {
    if (std::isfinite(*ev.d))
      j["d"] = *ev.d;
    else
      j["d"] = nullptr;
  }
  return dump_compact(j);
}

std::optional<Event> parse_event_line(std::string_view line) {
  json j = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  auto e = j.find("e");
  if (e == j.end() || !e->is_string()) return std::nullopt;
  Event ev{e->get<std::string>(), std::nullopt};
  if (auto d = j.find("d"); d != j.end()) {
    if (d->is_number())
      ev.d = d->get<double>();
    else if (!d->is_null())
      return std::nullopt;
  }
  return ev;
}

std::deque<Event> parse_queue_text(std::string_view text) {
  std::deque<Event> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto ev = parse_event_line(line)) out.push_back(std::move(*ev));
  }
  return out;
}

std::string queue_text(const std::deque<Event>& queue) {
  std::string out;
  for (const auto& ev : queue) {
    out += event_line(ev);
    out += '\n';
  }
  return out;
}

std::string batch_body(const std::string& app, const std::string& version,
                       const std::string& install_id, const std::string& os,
                       const std::deque<Event>& events) {
  json list = json::array();
  for (const auto& ev : events) {
    json o = json::object();
    o["e"] = ev.e;
    if (ev.d) {
      if (std::isfinite(*ev.d))
        o["d"] = *ev.d;
      else
        o["d"] = nullptr;
    }
    list.push_back(std::move(o));
  }
  json body = json::object();
  body["app"] = app;
  body["events"] = std::move(list);
  body["installId"] = install_id;
  body["os"] = os;
  body["version"] = version;
  return dump_compact(body);
}

void keep_newest(std::deque<Event>& queue) {
  while (queue.size() > kMaxQueued) queue.pop_front();
}

std::string settle_install_id(const std::filesystem::path& dir) {
  auto file = files::read_whole(dir / kIdFile, kMaxIdFileBytes);
  if (file && utf8::valid(*file)) {
    std::string_view id = utf8::trim(*file);
    if (is_hex_id(id)) {
      std::string out(id);
      for (char& c : out)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
      return out;
    }
  }
  unsigned char bytes[16];
  random_bytes(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  std::error_code ec;
  if (!dir.empty()) std::filesystem::create_directories(dir, ec);
  files::write_whole(dir / kIdFile, id, {.mode = 0666, .temp = files::TempName::PerThread});
  return id;
}

double millis_between(std::chrono::steady_clock::time_point from,
                      std::chrono::steady_clock::time_point to) {
  if (to < from) return 0.0;
  auto d = to - from;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

}  // namespace telemetry
