#include "app_core/models_update.hpp"

#include <charconv>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "app_core/dispatch.hpp"
#include "app_core/models_http.hpp"
#include "config/app_config.hpp"
#include "platform/curl.hpp"
#include "platform/uri_launcher.hpp"
#include "platform/utf8.hpp"
#include "telemetry/api_base.hpp"

namespace models {

namespace {

std::optional<uint64_t> version_part(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The reader's own words for a parse failure, without the library's tag (collected through the
// event interface, so nothing is thrown).
struct ErrorOnly : nlohmann::json_sax<json> {
  std::string message = "invalid JSON";
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    std::string_view what = ex.what();
    if (auto close = what.find("] ");
        what.starts_with("[json.exception") && close != std::string_view::npos)
      what.remove_prefix(close + 2);
    message = std::string(what);
    return false;
  }
};

std::string parse_error_text(std::string_view body) {
  ErrorOnly handler;
  json::sax_parse(body.begin(), body.end(), &handler, nlohmann::detail::input_format_t::json,
                  /*strict=*/true);
  return handler.message;
}

}  // namespace

std::optional<Version> semver(std::string_view text) {
  std::string_view t = utf8::trim(text);
  std::vector<std::string_view> parts;
  size_t pos = 0;
  for (;;) {
    size_t dot = t.find('.', pos);
    parts.push_back(
        t.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  auto a = version_part(parts[0]), b = version_part(parts[1]), c = version_part(parts[2]);
  if (!a || !b || !c) return std::nullopt;
  return Version{*a, *b, *c};
}

Result<UpdateManifest> parse_manifest(std::string_view body) {
  static constexpr std::string_view kKeys[] = {"latest", "url", "notes", "minSupported"};
  std::set<std::string, std::less<>> seen;
  std::string duplicate;
  auto cb = [&](int depth, json::parse_event_t ev, json& parsed) {
    if (ev == json::parse_event_t::key && depth == 1 && duplicate.empty()) {
      const auto& key = parsed.get_ref<const std::string&>();
      for (auto k : kKeys)
        if (k == key && !seen.insert(key).second) duplicate = key;
    }
    return true;
  };
  json doc = json::parse(body.begin(), body.end(), cb, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return fail(parse_error_text(body));
  if (!duplicate.empty()) return fail(fmt::format("duplicate field `{}`", duplicate));
  if (!doc.is_object()) return fail(dispatch::args::type_mismatch(doc, "struct UpdateManifest"));
  UpdateManifest m;
  auto read = [&](const char* key, std::optional<std::string>& out) -> Status {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return {};
    if (!it->is_string()) return fail(dispatch::args::type_mismatch(*it, "a string"));
    out = it->get<std::string>();
    return {};
  };
  for (auto [key, field] :
       {std::pair{"latest", &m.latest}, std::pair{"url", &m.url}, std::pair{"notes", &m.notes},
        std::pair{"minSupported", &m.minSupported}})
    if (auto st = read(key, *field); !st) return fail(st.error());
  return m;
}

ojson update_info(const UpdateManifest& m, std::string_view running_version) {
  auto current = semver(running_version);
  auto lower_than = [&](const std::optional<std::string>& other) {
    if (!other || !current) return false;
    auto v = semver(*other);
    return v && *current < *v;
  };
  auto text = [](const std::optional<std::string>& s) { return s ? ojson(*s) : ojson(nullptr); };
  return ojson{{"latest", text(m.latest)},
               {"url", text(m.url)},
               {"notes", text(m.notes)},
               {"updateAvailable", lower_than(m.latest)},
               {"updateRequired", lower_than(m.minSupported)}};
}

std::string home_host() {
  std::string_view base = config::build::kApiBase;
  if (auto scheme = base.find("://"); scheme != std::string_view::npos)
    base.remove_prefix(scheme + 3);
  if (auto slash = base.find('/'); slash != std::string_view::npos) base = base.substr(0, slash);
  return std::string(base);
}

namespace {

// A manifest is a few hundred bytes; an answer past this is not one, and reading on would only
// let the server hold the check and its memory.
constexpr size_t kMaxManifestBytes = 1024 * 1024;

struct Body {
  std::string text;
  bool too_large = false;
};

size_t collect_body(char* p, size_t size, size_t n, void* ud) {
  auto* body = static_cast<Body*>(ud);
  if (size * n > kMaxManifestBytes - body->text.size()) {
    body->too_large = true;
    return 0;  // ends the transfer
  }
  body->text.append(p, size * n);
  return size * n;
}

}  // namespace

Result<ojson> check_updates() {
  std::string url = fmt::format("{}/api/updates/{}?platform={}", telemetry::api_base(),
                                config::kProductId, config::kPlatform);
  auto easy = platform::curl::make_easy();
  if (!easy) return fail(fmt::format("could not reach {}: {}", home_host(), easy.error()));
  CURL* h = easy->get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Body body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  // A failure after a final head is one of the body: the status is judged first, as when the
  // body came whole. A redirect that could not be followed leaves the request unanswered.
  bool answered = code >= 200 && (code < 300 || code >= 400);
  if (rc != CURLE_OK && !answered)
    return fail(fmt::format("could not reach {}: {}", home_host(), http::describe(rc, errbuf)));
  if (code < 200 || code > 299)
    return fail(fmt::format("update check failed ({})", http::status_text(code)));
  if (body.too_large)
    return fail(
        fmt::format("unexpected response from {}: the answer is larger than 1 MiB", home_host()));
  if (rc != CURLE_OK)
    return fail(
        fmt::format("unexpected response from {}: {}", home_host(), http::describe(rc, errbuf)));
  auto manifest = parse_manifest(body.text);
  if (!manifest)
    return fail(fmt::format("unexpected response from {}: {}", home_host(), manifest.error()));
  return update_info(*manifest, config::kVersion);
}

Status open_update_url(const platform::AppHandle& app, std::string_view url) {
  if (url.size() < 8 || url.substr(0, 8) != "https://")
    return fail("refusing to open a non-https url");
  auto launcher = app.try_state<platform::UriLauncher>();
  if (!launcher) launcher = platform::system_uri_launcher();
  if (auto st = launcher->open(url); !st)
    return fail(fmt::format("could not open the browser: {}", st.error()));
  return {};
}

}  // namespace models
