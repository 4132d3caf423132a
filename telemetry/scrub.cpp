#include "telemetry/scrub.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "platform/utf8.hpp"

namespace telemetry {
namespace {

std::optional<std::string> env_text(const char* name, size_t min_bytes) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (s.size() < min_bytes || !utf8::valid(s)) return std::nullopt;
  return s;
}

// Literal, left to right, non-overlapping.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string scrub(std::string_view text) {
  std::string out(text);
  for (const char* var : {"USERPROFILE", "HOME"}) {
    if (auto home = env_text(var, 4)) {
      out = replace_all(out, *home, "~");
      std::string slashed = *home;
      std::replace(slashed.begin(), slashed.end(), '\\', '/');
      out = replace_all(out, slashed, "~");
    }
  }
  for (const char* var : {"USERNAME", "USER"}) {
    if (auto user = env_text(var, 3)) {
      out = replace_all(out, "\\" + *user + "\\", "\\~\\");
      out = replace_all(out, "/" + *user + "/", "/~/");
    }
  }
  return out;
}

std::string cap_bytes(std::string_view text, size_t max_bytes) {
  return std::string(utf8::cut_bytes(text, max_bytes));
}

}  // namespace telemetry
