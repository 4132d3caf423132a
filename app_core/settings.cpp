#include "app_core/settings.hpp"

#include <limits>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "app_core/dispatch.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/utf8.hpp"

namespace settings {

namespace {

// Calls `f(name, field)` for every field in declaration order.
template <class S, class F>
void for_each_field(S& s, F&& f) {
  f("device", s.device);
  f("lang", s.lang);
  f("modelPath", s.modelPath);
  f("hotkey", s.hotkey);
  f("hotkeyMode", s.hotkeyMode);
  f("injection", s.injection);
  f("translateLang", s.translateLang);
  f("translatePerSentence", s.translatePerSentence);
  f("subtitles", s.subtitles);
  f("speakerLabels", s.speakerLabels);
  f("customWords", s.customWords);
  f("gpu", s.gpu);
  f("muteWhileListening", s.muteWhileListening);
  f("llmBackend", s.llmBackend);
  f("llmApiUrl", s.llmApiUrl);
  f("llmApiKey", s.llmApiKey);
  f("llmApiModel", s.llmApiModel);
  f("dictationIndicator", s.dictationIndicator);
  f("analytics", s.analytics);
  f("onboarded", s.onboarded);
  f("autoDeleteDays", s.autoDeleteDays);
}

bool is_field(std::string_view key) {
  for (auto n : kFieldNames)
    if (n == key) return true;
  return false;
}

using dispatch::args::type_mismatch;

// One present, non-null value into its field; the error is the reader's description.
Result<void> read_value(const json& v, std::optional<std::string>& out) {
  if (!v.is_string()) return fail(type_mismatch(v, "a string"));
  out = v.get<std::string>();
  return {};
}
Result<void> read_value(const json& v, std::optional<bool>& out) {
  if (!v.is_boolean()) return fail(type_mismatch(v, "a boolean"));
  out = v.get<bool>();
  return {};
}
Result<void> read_value(const json& v, std::optional<std::vector<std::string>>& out) {
  if (!v.is_array()) return fail(type_mismatch(v, "a sequence"));
  std::vector<std::string> words;
  words.reserve(v.size());
  for (const json& e : v) {
    if (!e.is_string()) return fail(type_mismatch(e, "a string"));
    words.push_back(e.get<std::string>());
  }
  out = std::move(words);
  return {};
}
Result<void> read_value(const json& v, std::optional<uint32_t>& out) {
  // Integers only: a fraction or an exponent makes the parser hand us a float, refused here.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > std::numeric_limits<uint32_t>::max())
      return fail(fmt::format("invalid value: integer `{}`, expected u32", u));
    out = static_cast<uint32_t>(u);
    return {};
  }
  if (v.is_number_integer())
    return fail(fmt::format("invalid value: integer `{}`, expected u32", v.get<int64_t>()));
  return fail(type_mismatch(v, "u32"));
}

template <class T>
ojson value_json(const std::optional<T>& v) {
  if (!v) return nullptr;
  return ojson(*v);
}

}  // namespace

std::shared_ptr<platform::SecretStore> secret_store(const platform::AppHandle& app) {
  if (auto s = app.try_state<platform::SecretStore>()) return s;
  return platform::system_secret_store();
}

std::optional<std::filesystem::path> file(const platform::AppHandle& app) {
  auto dir = app.config_dir();
  if (!dir) return std::nullopt;
  return *dir / "settings.json";
}

ojson to_json(const Settings& s) {
  ojson out = ojson::object();
  for_each_field(s, [&](const char* name, const auto& field) { out[name] = value_json(field); });
  return out;
}

Result<Settings> from_json(const json& object) {
  if (!object.is_object()) return fail(type_mismatch(object, "struct Settings"));
  Settings s;
  std::string error;
  for_each_field(s, [&](const char* name, auto& field) {
    if (!error.empty()) return;
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return;
    if (auto r = read_value(*it, field); !r) error = r.error();
  });
  if (!error.empty()) return fail(error);
  return s;
}

std::string render(const Settings& s) { return dump_pretty(to_json(s)); }

std::optional<Settings> parse(std::string_view text) {
  if (!utf8::valid(text)) return std::nullopt;
  // The JSON reader would skip a byte-order mark; the file format does not allow one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  std::set<std::string, std::less<>> seen;
  bool duplicate = false;
  auto cb = [&](int depth, json::parse_event_t ev, json& parsed) {
    if (ev == json::parse_event_t::key && depth == 1) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (is_field(key) && !seen.insert(key).second) duplicate = true;
    }
    return true;
  };
  json doc = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
  if (doc.is_discarded() || duplicate || !doc.is_object()) return std::nullopt;
  auto s = from_json(doc);
  if (!s) return std::nullopt;
  return *s;
}

Settings load(const platform::AppHandle& app) {
  auto path = file(app);
  if (!path) return {};
  auto text = platform::files::read_whole(*path);
  if (!text) return {};
  auto s = parse(*text);
  if (!s) return {};
  // A clear-text key in the file predates the credential store; it is moved there by the next
  // save. Otherwise the store holds it (or nothing does).
  if (!s->llmApiKey) {
    auto stored = secret_store(app)->lookup(kApiKeyAccount);
    if (stored) s->llmApiKey = std::move(*stored);
  }
  return *s;
}

Status save(const platform::AppHandle& app, const Settings& s) {
  auto path = file(app);
  if (!path) return fail("cannot resolve the app config directory");
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return fail(platform::os_error(ec));

  // The file first: a failed write leaves the credential store as it was.
  Settings on_disk = s;
  on_disk.llmApiKey.reset();
  if (auto st = platform::files::write_whole(*path, render(on_disk), {.sync = true}); !st)
    return st;

  auto store = secret_store(app);
  if (s.llmApiKey) {
    // Never fall back to the file: a key no store can take fails the save (the other fields
    // are written already).
    if (auto r = store->store(kApiKeyAccount, *s.llmApiKey); !r) {
      if (r.error().kind == platform::SecretError::Kind::Unavailable)
        return fail(fmt::format(
            "cannot keep the API key: no credential store (Secret Service) is running ({})",
            r.error().message));
      return fail(
          fmt::format("cannot keep the API key in the credential store: {}", r.error().message));
    }
  } else if (auto r = store->remove(kApiKeyAccount); !r) {
    // Without a running service there is nothing to remove. A service that refuses (a locked
    // collection, a denied access) must not block every later save: the item stays, and the
    // next load may read the old key back until a save can remove it. The line names the
    // failure only, never a value.
    if (r.error().kind == platform::SecretError::Kind::Failed)
      fmt::print(stderr, "[settings] cannot remove the API key from the credential store: {}\n",
                 r.error().message);
  }
  return {};
}

Status forget_api_key(const platform::AppHandle& app) {
  auto r = secret_store(app)->remove(kApiKeyAccount);
  if (!r) return fail(r.error().message);
  return {};
}

std::string effective_hotkey(const Settings& s) {
  if (s.hotkey && !utf8::trim(*s.hotkey).empty()) return *s.hotkey;
  return "Ctrl+Shift+Space";
}

}  // namespace settings
