#include "app_core/dispatch.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "app_core/app_state.hpp"
#include "app_core/library.hpp"
#include "platform/files.hpp"

namespace dispatch {

Dispatcher::Dispatcher(std::vector<std::span<const Command>> tables) : tables_(std::move(tables)) {}

const Command* Dispatcher::find(std::string_view name) const {
  for (auto table : tables_)
    for (const Command& c : table)
      if (c.name == name) return &c;
  return nullptr;
}

std::vector<std::string_view> Dispatcher::names() const {
  std::vector<std::string_view> out;
  for (auto table : tables_)
    for (const Command& c : table) out.push_back(c.name);
  return out;
}

std::string not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

namespace {

// The deepest nesting of arrays and objects in `text`, counted without parsing (and without
// recursion); brackets inside strings do not count. Stops counting past `limit`.
int nesting_depth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) break;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// An id that comes back exactly as it was sent: a number that is not a 64-bit integer would
// come back rewritten (18446744073709551616 as 1.8446744073709552e+19).
bool echoable_id(const ojson& id) {
  return id.is_null() || id.is_string() || id.is_number_integer();
}

}  // namespace

std::optional<std::string> too_deep(std::string_view text) {
  if (nesting_depth(text, kMaxRequestDepth) <= kMaxRequestDepth) return std::nullopt;
  return fmt::format("a request may nest at most {} levels deep", kMaxRequestDepth);
}

std::expected<Request, RequestError> parse_request(std::string_view line) {
  constexpr std::string_view kShape = "a request is one JSON object {\"id\", \"cmd\", \"args\"}";
  if (auto deep = too_deep(line)) return std::unexpected(RequestError{nullptr, std::move(*deep)});
  ojson req = ojson::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!req.is_object()) return std::unexpected(RequestError{nullptr, std::string(kShape)});
  auto id = req.find("id");
  ojson echo = id != req.end() ? *id : ojson(nullptr);
  if (!echoable_id(echo))
    return std::unexpected(
        RequestError{nullptr, "a request id is null, a string or an integer of at most 64 bits"});
  auto cmd = req.find("cmd");
  if (cmd == req.end() || !cmd->is_string())
    return std::unexpected(RequestError{std::move(echo), std::string(kShape)});
  auto args = req.find("args");
  return Request{std::move(echo), cmd->get<std::string>(),
                 args != req.end() ? json(*args) : json::object()};
}

namespace {

std::string state_not_managed(std::string_view field, std::string_view cmd) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
      "this command",
      field, cmd);
}

}  // namespace

bool Dispatcher::invoke(platform::AppHandle& app, std::string_view name, json args,
                        Resolver resolve) const {
  const Command* c = find(name);
  if (!c) return false;
  if (c->needs == Needs::State && !app.try_state<AppState>()) {
    resolve(fail(state_not_managed("state", c->name)));
    return true;
  }
  if (c->needs == Needs::Library && !app.try_state<library::Library>()) {
    resolve(fail(state_not_managed("library", c->name)));
    return true;
  }
  if (!args.is_object()) args = json::object();
  if (c->runs == Runs::Main) {
    Ctx ctx{app, args, c->name};
    resolve(c->handler(ctx));
    return true;
  }
  app.spawn_task([&app, c, args = std::move(args), resolve = std::move(resolve)] {
    Ctx ctx{app, args, c->name};
    resolve(c->handler(ctx));
  });
  return true;
}

namespace args {

std::string invalid(const Ctx& c, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, c.cmd, reason);
}

namespace {

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<int64_t>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<uint64_t>());
    case json::value_t::number_float: {
      double d = v.get<double>();
      std::string s = fmt::format("{}", d);
      if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
      return fmt::format("floating point `{}`", s);
    }
    case json::value_t::string:
      return fmt::format("string {}", dump_compact(v));
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Result<const json*> lookup(const Ctx& c, std::string_view key, bool required) {
  auto it = c.args.find(key);
  if (it == c.args.end()) {
    if (required)
      return fail(invalid(c, key, fmt::format("command {} missing required key {}", c.cmd, key)));
    return nullptr;
  }
  return &*it;
}

}  // namespace

std::string type_mismatch(const json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

Result<std::string> text(const Ctx& c, std::string_view key) {
  auto v = lookup(c, key, true);
  if (!v) return fail(v.error());
  if (!(*v)->is_string()) return fail(invalid(c, key, type_mismatch(**v, "a string")));
  return (*v)->get<std::string>();
}

Result<std::string> path(const Ctx& c, std::string_view key, std::string_view failure) {
  auto p = text(c, key);
  if (!p) return fail(p.error());
  if (auto nul = platform::files::refuse_nul(*p, "path"))
    return fail(fmt::format(fmt::runtime(failure), *p, *nul));
  return p;
}

Result<std::optional<std::string>> text_or_null(const Ctx& c, std::string_view key) {
  auto v = lookup(c, key, false);
  if (!v) return fail(v.error());
  if (!*v || (*v)->is_null()) return std::optional<std::string>();
  if (!(*v)->is_string()) return fail(invalid(c, key, type_mismatch(**v, "a string")));
  return std::optional<std::string>((*v)->get<std::string>());
}

namespace {

Result<int64_t> as_i64(const Ctx& c, std::string_view key, const json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return fail(invalid(c, key, fmt::format("invalid value: integer `{}`, expected i64", u)));
    return static_cast<int64_t>(u);
  }
  return fail(invalid(c, key, type_mismatch(v, "i64")));
}

}  // namespace

Result<int64_t> integer(const Ctx& c, std::string_view key) {
  auto v = lookup(c, key, true);
  if (!v) return fail(v.error());
  return as_i64(c, key, **v);
}

Result<std::optional<int64_t>> integer_or_null(const Ctx& c, std::string_view key) {
  auto v = lookup(c, key, false);
  if (!v) return fail(v.error());
  if (!*v || (*v)->is_null()) return std::optional<int64_t>();
  auto i = as_i64(c, key, **v);
  if (!i) return fail(i.error());
  return std::optional<int64_t>(*i);
}

Result<uint64_t> unsigned_int(const Ctx& c, std::string_view key) {
  auto v = lookup(c, key, true);
  if (!v) return fail(v.error());
  const json& j = **v;
  if (j.is_number_unsigned()) return j.get<uint64_t>();
  if (j.is_number_integer()) {
    int64_t i = j.get<int64_t>();
    if (i >= 0) return static_cast<uint64_t>(i);
    return fail(invalid(c, key, fmt::format("invalid value: integer `{}`, expected u64", i)));
  }
  return fail(invalid(c, key, type_mismatch(j, "u64")));
}

Result<bool> boolean(const Ctx& c, std::string_view key) {
  auto v = lookup(c, key, true);
  if (!v) return fail(v.error());
  if (!(*v)->is_boolean()) return fail(invalid(c, key, type_mismatch(**v, "a boolean")));
  return (*v)->get<bool>();
}

Result<const json*> object(const Ctx& c, std::string_view key, std::string_view expected) {
  auto v = lookup(c, key, true);
  if (!v) return fail(v.error());
  if (!(*v)->is_object()) return fail(invalid(c, key, type_mismatch(**v, expected)));
  return *v;
}

Result<const json*> array(const Ctx& c, std::string_view key, std::string_view expected) {
  auto v = lookup(c, key, true);
  if (!v) return fail(v.error());
  if (!(*v)->is_array()) return fail(invalid(c, key, type_mismatch(**v, expected)));
  return *v;
}

}  // namespace args
}  // namespace dispatch
