#include "desktop/operations.hpp"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include <fmt/format.h>

namespace desktop {

bool is_granted(std::string_view op) {
  return std::find(std::begin(kGrantedOperations), std::end(kGrantedOperations), op) !=
         std::end(kGrantedOperations);
}

std::string refused_text(std::string_view op) {
  return fmt::format("operation `{}` is not allowed", op);
}

namespace {

struct UriFree {
  void operator()(GUri* u) const { g_uri_unref(u); }
};
using UriPtr = std::unique_ptr<GUri, UriFree>;

UriPtr parse(std::string_view text) {
  std::string s(text);
  return UriPtr(g_uri_parse(s.c_str(), G_URI_FLAGS_NONE, nullptr));
}

}  // namespace

Status check_site_url(std::string_view url, std::string_view site) {
  UriPtr u = parse(url);
  UriPtr root = parse(site);
  if (!u || !root) return fail("the address is not a valid URL");
  auto eq = [](const char* a, const char* b) {
    return std::string_view(a ? a : "") == std::string_view(b ? b : "");
  };
  if (!eq(g_uri_get_scheme(u.get()), "https") || !eq(g_uri_get_scheme(root.get()), "https"))
    return fail("only https addresses of the maker's site may be opened");
  if (g_uri_get_userinfo(u.get())) return fail("addresses with user information may not be opened");
  const char* host = g_uri_get_host(u.get());
  const char* root_host = g_uri_get_host(root.get());
  // Hosts compare case-blind (the parser keeps them as written).
  std::string h = host ? host : "", rh = root_host ? root_host : "";
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
  std::transform(rh.begin(), rh.end(), rh.begin(), [](unsigned char c) { return std::tolower(c); });
  if (h.empty() || h != rh || g_uri_get_port(u.get()) != g_uri_get_port(root.get()))
    return fail("only the maker's site may be opened");
  // The site's own path, when it has one, must be a prefix at a segment boundary.
  std::string_view root_path = g_uri_get_path(root.get());
  while (root_path.ends_with('/')) root_path.remove_suffix(1);
  std::string_view path = g_uri_get_path(u.get());
  if (!root_path.empty() &&
      !(path == root_path || (path.starts_with(root_path) && path[root_path.size()] == '/')))
    return fail("only the maker's site may be opened");
  return {};
}

std::string case_blind_glob(std::string_view extension) {
  if (extension.starts_with("*")) extension.remove_prefix(1);
  if (extension.starts_with(".")) extension.remove_prefix(1);
  std::string out = "*.";
  for (unsigned char c : extension) {
    if (std::isalpha(c)) {
      out += '[';
      out += static_cast<char>(std::tolower(c));
      out += static_cast<char>(std::toupper(c));
      out += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      out += '[';
      out += static_cast<char>(c);
      out += ']';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::vector<std::string> dropped_paths(std::span<const std::string> uris) {
  std::vector<std::string> out;
  for (const std::string& uri : uris) {
    char* host = nullptr;
    char* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
    const bool local = path && (!host || std::string_view(host) == "localhost");
    if (local && g_utf8_validate(path, -1, nullptr)) out.emplace_back(path);
    g_free(host);
    g_free(path);
  }
  return out;
}

std::optional<int> resize_edge(std::string_view name) {
  // GdkWindowEdge's order.
  constexpr std::string_view kEdges[] = {"north-west", "north",      "north-east", "west",
                                         "east",       "south-west", "south",      "south-east"};
  for (size_t i = 0; i < std::size(kEdges); ++i)
    if (kEdges[i] == name) return static_cast<int>(i);
  return std::nullopt;
}

std::optional<std::chrono::milliseconds> reload_delay(
    std::deque<std::chrono::steady_clock::time_point>& recent,
    std::chrono::steady_clock::time_point now) {
  using namespace std::chrono_literals;
  while (!recent.empty() && now - recent.front() >= 1min) recent.pop_front();
  recent.push_back(now);
  if (recent.size() >= kPageEndsBeforeGivingUp) return std::nullopt;
  // 0 s, 1 s, 3 s: a page that ends once (a killed process, memory pressure) comes back at once;
  // one that ends on every load gets a few tries, not a loop.
  constexpr std::chrono::milliseconds kPause[] = {0ms, 1000ms, 3000ms};
  return kPause[std::min(recent.size(), std::size(kPause)) - 1];
}

}  // namespace desktop
