// The command dispatcher: the one entry point through which pages ask the back end for work.
//
// Commands are rows of data tables (name, where it runs, what shared state it needs, handler);
// each module contributes its own table and `commands.cpp` lists them. `invoke` is called on the
// main thread by the shell; "main" handlers run there in place, "async" ones as a task of the
// application handle's run time. Exactly one answer goes to `resolve` per handled call.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_handle.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace dispatch {

enum class Runs { Main, Async };
enum class Needs { Nothing, State, Library };

struct Ctx {
  platform::AppHandle& app;
  const json& args;
  std::string_view cmd;
};

using Reply = Result<ojson>;
using Handler = Reply (*)(Ctx&);

struct Command {
  std::string_view name;
  Runs runs;
  Needs needs;
  Handler handler;
};

using Resolver = std::function<void(Reply)>;

class Dispatcher {
 public:
  explicit Dispatcher(std::vector<std::span<const Command>> tables);
  // The application's full command table.
  static const Dispatcher& instance();

  // False when no command has this name (the shell then rejects "Command {} not found").
  bool invoke(platform::AppHandle& app, std::string_view name, json args, Resolver resolve) const;
  const Command* find(std::string_view name) const;
  // Every command name, in table order.
  std::vector<std::string_view> names() const;

 private:
  std::vector<std::span<const Command>> tables_;
};

std::string not_found_text(std::string_view name);

// One page request as a shell receives it, a JSON object {"id": ..., "cmd": "name", "args":
// {...}}. Every shell reads requests through `parse_request`, so the limits below hold for
// all of them.
struct Request {
  ojson id;  // echoed in the answer: null, a string, or an integer of at most 64 bits
  std::string cmd;
  json args;  // an object when the request had none
};
struct RequestError {
  ojson id;  // the request's id when it could be read, else null
  std::string message;
};
// Deeper nesting than this is refused before the line is parsed: every later step (copies,
// conversions, the answer) may recurse once per level.
inline constexpr int kMaxRequestDepth = 64;
std::expected<Request, RequestError> parse_request(std::string_view line);
// The same limit for any other JSON text a shell takes from a page (the desktop bridge's calls
// and the payloads pages emit to each other): the refusal text, or nothing when `text` is within
// it.
std::optional<std::string> too_deep(std::string_view text);

// Argument readers: each reads one key of the payload object, in the command's table order.
// A failure is the whole rejection text ("invalid args `key` for command `cmd`: reason").
namespace args {
Result<std::string> text(const Ctx& c, std::string_view key);
Result<std::optional<std::string>> text_or_null(const Ctx& c, std::string_view key);
Result<int64_t> integer(const Ctx& c, std::string_view key);
Result<std::optional<int64_t>> integer_or_null(const Ctx& c, std::string_view key);
Result<uint64_t> unsigned_int(const Ctx& c, std::string_view key);
Result<bool> boolean(const Ctx& c, std::string_view key);
// A file-system path given by a page: a text like `text`, and refused when it holds a NUL,
// which would silently cut the path short where it reaches the system. That refusal is the
// command's own failure text: `failure` is its format, filled with the path as given and the
// reason ("cannot open {}: {}").
Result<std::string> path(const Ctx& c, std::string_view key, std::string_view failure);
// A present object / array (its content is checked by the caller with `invalid`).
Result<const json*> object(const Ctx& c, std::string_view key, std::string_view expected);
Result<const json*> array(const Ctx& c, std::string_view key, std::string_view expected);
// The rejection text for `key` with a reason of the caller's.
std::string invalid(const Ctx& c, std::string_view key, std::string_view reason);
// The JSON reader's description of a value that is not what was expected:
// "invalid type: string \"x\", expected a boolean".
std::string type_mismatch(const json& value, std::string_view expected);
}  // namespace args

}  // namespace dispatch
