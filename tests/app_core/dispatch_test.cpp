#include "app_core/dispatch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "app_core/app_state.hpp"
#include "app_core/library.hpp"
#include "platform/recording_app.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/temp_dir.hpp"

using namespace std::chrono_literals;

namespace {

using dispatch::Command;
using dispatch::Ctx;
using dispatch::Needs;
using dispatch::Reply;
using dispatch::Runs;

template <class T>
ojson to_j(const std::optional<T>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}

// A small table that exercises every argument reader the real commands use.
const Command kTestCommands[] = {
    {"t_text", Runs::Main, Needs::Nothing,
     [](Ctx& c) -> Reply {
       auto s = dispatch::args::text(c, "s");
       if (!s) return fail(s.error());
       return ojson(*s);
     }},
    {"t_text_or_null", Runs::Main, Needs::Nothing,
     [](Ctx& c) -> Reply {
       auto s = dispatch::args::text_or_null(c, "s");
       if (!s) return fail(s.error());
       return to_j(*s);
     }},
    {"t_int", Runs::Main, Needs::Nothing,
     [](Ctx& c) -> Reply {
       auto n = dispatch::args::integer(c, "session");
       if (!n) return fail(n.error());
       return ojson(*n);
     }},
    {"t_int_or_null", Runs::Main, Needs::Nothing,
     [](Ctx& c) -> Reply {
       auto n = dispatch::args::integer_or_null(c, "at");
       if (!n) return fail(n.error());
       return to_j(*n);
     }},
    {"t_unsigned", Runs::Main, Needs::Nothing,
     [](Ctx& c) -> Reply {
       auto n = dispatch::args::unsigned_int(c, "id");
       if (!n) return fail(n.error());
       return ojson(*n);
     }},
    {"t_bool", Runs::Main, Needs::Nothing,
     [](Ctx& c) -> Reply {
       auto b = dispatch::args::boolean(c, "enabled");
       if (!b) return fail(b.error());
       return ojson(*b);
     }},
    // Arguments are read in table order: the first failure rejects.
    {"t_pair", Runs::Main, Needs::Nothing,
     [](Ctx& c) -> Reply {
       auto id = dispatch::args::unsigned_int(c, "id");
       if (!id) return fail(id.error());
       auto path = dispatch::args::text(c, "path");
       if (!path) return fail(path.error());
       auto lang = dispatch::args::text_or_null(c, "lang");
       if (!lang) return fail(lang.error());
       return ojson{{"id", *id}, {"path", *path}, {"lang", to_j(*lang)}};
     }},
    {"t_state", Runs::Main, Needs::State,
     [](Ctx& c) -> Reply {
       auto n = dispatch::args::integer(c, "n");
       if (!n) return fail(n.error());
       return ojson(*n);
     }},
    {"t_library", Runs::Main, Needs::Library, [](Ctx&) -> Reply { return ojson(nullptr); }},
    {"t_fails", Runs::Main, Needs::Nothing, [](Ctx&) -> Reply { return fail("not listening"); }},
    {"t_async", Runs::Async, Needs::Nothing,
     [](Ctx& c) -> Reply {
       auto s = dispatch::args::text_or_null(c, "device");
       if (!s) return fail(s.error());
       return ojson{{"device", to_j(*s)},
                    {"thread", std::hash<std::thread::id>()(std::this_thread::get_id())}};
     }},
};

class DispatchTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir;
  platform::RecordingApp app{dir.path()};
  dispatch::Dispatcher d{{std::span<const Command>(kTestCommands)}};

  // Invokes and waits for the one answer; nullopt when the name is not handled.
  std::optional<Reply> call(std::string_view name, const std::string& args_text) {
    std::promise<Reply> p;
    auto f = p.get_future();
    int answers = 0;
    bool handled = d.invoke(app, name, json::parse(args_text), [&](Reply r) {
      ++answers;
      p.set_value(std::move(r));
    });
    if (!handled) {
      EXPECT_EQ(answers, 0);
      return std::nullopt;
    }
    EXPECT_EQ(f.wait_for(testing_support::kPatience), std::future_status::ready);
    EXPECT_EQ(answers, 1);
    return f.get();
  }
};

struct Case {
  const char* cmd;
  const char* args;
  const char* ok;     // the answer as compact JSON, or null when rejected
  const char* error;  // the exact rejection text
};

TEST_F(DispatchTest, ArgumentsDecodeOrRejectWithTheExactText) {
  const Case cases[] = {
      {"t_text", R"({"s":"héllo"})", R"("héllo")", nullptr},
      {"t_text", R"({})", nullptr,
       "invalid args `s` for command `t_text`: command t_text missing required key s"},
      {"t_text", R"({"s":null})", nullptr,
       "invalid args `s` for command `t_text`: invalid type: null, expected a string"},
      {"t_text", R"({"s":5})", nullptr,
       "invalid args `s` for command `t_text`: invalid type: integer `5`, expected a string"},
      {"t_text", R"({"s":true})", nullptr,
       "invalid args `s` for command `t_text`: invalid type: boolean `true`, expected a string"},
      {"t_text", R"({"s":[1]})", nullptr,
       "invalid args `s` for command `t_text`: invalid type: sequence, expected a string"},
      {"t_text", R"({"s":{}})", nullptr,
       "invalid args `s` for command `t_text`: invalid type: map, expected a string"},
      // Keys the handler does not read are ignored.
      {"t_text", R"({"s":"a","extra":1})", R"("a")", nullptr},
      // A payload that is not an object has no keys.
      {"t_text", R"([1,2])", nullptr,
       "invalid args `s` for command `t_text`: command t_text missing required key s"},

      {"t_text_or_null", R"({})", "null", nullptr},
      {"t_text_or_null", R"({"s":null})", "null", nullptr},
      {"t_text_or_null", R"({"s":""})", R"("")", nullptr},
      {"t_text_or_null", R"({"s":1.5})", nullptr,
       "invalid args `s` for command `t_text_or_null`: invalid type: floating point `1.5`, "
       "expected a string"},

      {"t_int", R"({"session":-42})", "-42", nullptr},
      {"t_int", R"({"session":9223372036854775807})", "9223372036854775807", nullptr},
      {"t_int", R"({"session":9223372036854775808})", nullptr,
       "invalid args `session` for command `t_int`: invalid value: integer "
       "`9223372036854775808`, expected i64"},
      {"t_int", R"({"session":"7"})", nullptr,
       "invalid args `session` for command `t_int`: invalid type: string \"7\", expected i64"},
      {"t_int", R"({"session":1.0})", nullptr,
       "invalid args `session` for command `t_int`: invalid type: floating point `1.0`, "
       "expected i64"},
      {"t_int", R"({"session":null})", nullptr,
       "invalid args `session` for command `t_int`: invalid type: null, expected i64"},
      {"t_int", R"({})", nullptr,
       "invalid args `session` for command `t_int`: command t_int missing required key session"},

      {"t_int_or_null", R"({})", "null", nullptr},
      {"t_int_or_null", R"({"at":null})", "null", nullptr},
      {"t_int_or_null", R"({"at":1700000000000})", "1700000000000", nullptr},
      {"t_int_or_null", R"({"at":false})", nullptr,
       "invalid args `at` for command `t_int_or_null`: invalid type: boolean `false`, expected "
       "i64"},

      {"t_unsigned", R"({"id":18446744073709551615})", "18446744073709551615", nullptr},
      {"t_unsigned", R"({"id":0})", "0", nullptr},
      {"t_unsigned", R"({"id":-1})", nullptr,
       "invalid args `id` for command `t_unsigned`: invalid value: integer `-1`, expected u64"},
      {"t_unsigned", R"({"id":2.5})", nullptr,
       "invalid args `id` for command `t_unsigned`: invalid type: floating point `2.5`, "
       "expected u64"},

      {"t_bool", R"({"enabled":false})", "false", nullptr},
      {"t_bool", R"({"enabled":0})", nullptr,
       "invalid args `enabled` for command `t_bool`: invalid type: integer `0`, expected a "
       "boolean"},
      {"t_bool", R"({"enabled":null})", nullptr,
       "invalid args `enabled` for command `t_bool`: invalid type: null, expected a boolean"},

      // The first argument in table order that fails decides the text.
      {"t_pair", R"({"id":"x"})", nullptr,
       "invalid args `id` for command `t_pair`: invalid type: string \"x\", expected u64"},
      {"t_pair", R"({"id":1,"lang":5})", nullptr,
       "invalid args `path` for command `t_pair`: command t_pair missing required key path"},
      {"t_pair", R"({"id":1,"path":"/a.wav"})", R"({"id":1,"path":"/a.wav","lang":null})", nullptr},
      {"t_pair", R"({"id":1,"path":"/a.wav","lang":"de"})",
       R"({"id":1,"path":"/a.wav","lang":"de"})", nullptr},

      // A handler's own text passes unchanged.
      {"t_fails", R"({})", nullptr, "not listening"},

      // Shared state is checked before any argument is read.
      {"t_state", R"({"n":"bad"})", nullptr,
       "state not managed for field `state` on command `t_state`. You must call `.manage()` "
       "before using this command"},
      {"t_library", R"({})", nullptr,
       "state not managed for field `library` on command `t_library`. You must call "
       "`.manage()` before using this command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args);
    auto r = call(c.cmd, c.args);
    ASSERT_TRUE(r.has_value());
    if (c.ok) {
      ASSERT_TRUE(r->has_value()) << r->error();
      EXPECT_EQ(dump_compact(**r), c.ok);
    } else {
      ASSERT_FALSE(r->has_value()) << dump_compact(**r);
      EXPECT_EQ(r->error(), c.error);
    }
  }
}

TEST_F(DispatchTest, UnknownNamesAreNotHandled) {
  for (const char* name : {"T_TEXT", "t_text ", "", "nope"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(call(name, "{}").has_value());
    EXPECT_EQ(dispatch::not_found_text(name), std::string("Command ") + name + " not found");
  }
}

TEST_F(DispatchTest, StateCommandsWorkOnceTheStateIsRegistered) {
  auto before = call("t_state", R"({"n":3})");
  ASSERT_FALSE(before->has_value());
  EXPECT_NE(before->error().find("state not managed"), std::string::npos);

  app.manage(std::make_shared<AppState>());
  app.manage(std::make_shared<library::Library>());
  auto after = call("t_state", R"({"n":3})");
  ASSERT_TRUE(after->has_value());
  EXPECT_EQ(**after, 3);
  EXPECT_EQ(call("t_state", R"({"n":"bad"})")->error(),
            "invalid args `n` for command `t_state`: invalid type: string \"bad\", expected i64");
  EXPECT_TRUE(call("t_library", "{}")->has_value());
}

TEST_F(DispatchTest, MainCommandsAnswerBeforeInvokeReturnsAsyncOnesOnATask) {
  bool answered = false;
  d.invoke(app, "t_text", json{{"s", "x"}}, [&](Reply) { answered = true; });
  EXPECT_TRUE(answered);

  auto r = call("t_async", R"({"device":"mic"})");
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((**r)["device"], "mic");
  EXPECT_NE((**r)["thread"].get<size_t>(),
            std::hash<std::thread::id>()(std::this_thread::get_id()));
  EXPECT_EQ(call("t_async", R"({"device":3})")->error(),
            "invalid args `device` for command `t_async`: invalid type: integer `3`, expected a "
            "string");
}

}  // namespace

// The application's own table, row by row: where each command runs, the state it needs, and each
// argument's key, order and type. Rows whose modules are not part of the program yet are skipped.
TEST(CommandTable, EveryRowRunsWhereItShouldAndReadsItsArgumentsInOrder) {
  enum T { Text, TextOrNull, Int, IntOrNull, Unsigned, Bool, Object, Array };
  struct Arg {
    const char* key;
    T type;
  };
  struct Row {
    const char* name;
    Runs runs;
    Needs needs;
    std::vector<Arg> args;
  };
  const Row rows[] = {
      {"get_status", Runs::Main, Needs::State, {}},
      {"start_listening",
       Runs::Async,
       Needs::State,
       {{"device", TextOrNull}, {"lang", TextOrNull}}},
      {"stop_listening", Runs::Async, Needs::State, {}},
      {"list_devices", Runs::Main, Needs::Nothing, {}},
      {"transcribe_file",
       Runs::Main,
       Needs::State,
       {{"id", Unsigned}, {"path", Text}, {"lang", TextOrNull}}},
      {"get_settings", Runs::Main, Needs::Nothing, {}},
      {"set_settings", Runs::Main, Needs::State, {{"settings", Object}}},
      {"get_hotkey_error", Runs::Main, Needs::State, {}},
      {"list_models", Runs::Main, Needs::State, {}},
      {"download_model", Runs::Main, Needs::State, {{"quant", Text}}},
      {"cancel_download", Runs::Main, Needs::State, {}},
      {"set_active_model", Runs::Main, Needs::State, {{"quant", Text}}},
      {"delete_models", Runs::Main, Needs::State, {}},
      {"engine_info", Runs::Main, Needs::State, {}},
      {"storage_info", Runs::Main, Needs::Nothing, {}},
      {"check_updates", Runs::Async, Needs::Nothing, {}},
      {"open_update_url", Runs::Main, Needs::Nothing, {{"url", Text}}},
      {"ai_models", Runs::Main, Needs::Nothing, {}},
      {"restart_app", Runs::Main, Needs::Nothing, {}},
      {"delete_all_data", Runs::Main, Needs::State, {}},
      {"get_autostart", Runs::Main, Needs::Nothing, {}},
      {"set_autostart", Runs::Main, Needs::Nothing, {{"enabled", Bool}}},
      {"set_overlay_visible", Runs::Main, Needs::Nothing, {{"visible", Bool}}},
      {"set_overlay_click_through", Runs::Main, Needs::Nothing, {{"enabled", Bool}}},
      {"diar_available", Runs::Main, Needs::Nothing, {}},
      {"save_text_file", Runs::Main, Needs::Nothing, {{"path", Text}, {"contents", Text}}},
      {"save_docx",
       Runs::Main,
       Needs::Nothing,
       {{"path", Text}, {"title", TextOrNull}, {"paragraphs", Array}}},
      {"library_start_session",
       Runs::Main,
       Needs::Library,
       {{"kind", Text}, {"source", TextOrNull}}},
      {"library_add_line",
       Runs::Main,
       Needs::Library,
       {{"session", Int}, {"at", IntOrNull}, {"speaker", IntOrNull}, {"text", Text}}},
      {"library_end_session",
       Runs::Main,
       Needs::Library,
       {{"session", Int}, {"durationMs", IntOrNull}, {"words", IntOrNull}}},
      {"library_list", Runs::Main, Needs::Library, {}},
      {"library_search", Runs::Main, Needs::Library, {{"query", Text}}},
      {"library_get", Runs::Main, Needs::Library, {{"session", Int}}},
      {"library_rename", Runs::Main, Needs::Library, {{"session", Int}, {"title", Text}}},
      {"library_set_tags", Runs::Main, Needs::Library, {{"session", Int}, {"tags", Text}}},
      {"library_set_summary", Runs::Main, Needs::Library, {{"session", Int}, {"summary", Text}}},
      {"library_set_speaker", Runs::Main, Needs::Library, {{"line", Int}, {"speaker", IntOrNull}}},
      {"library_set_translation", Runs::Main, Needs::Library, {{"line", Int}, {"text", Text}}},
      {"library_delete", Runs::Main, Needs::Library, {{"session", Int}}},
      {"ai_status", Runs::Main, Needs::Nothing, {}},
      {"translate_languages", Runs::Main, Needs::Nothing, {}},
      {"llm_translate",
       Runs::Main,
       Needs::State,
       {{"id", Unsigned},
        {"from", TextOrNull},
        {"lang", Text},
        {"text", Text},
        {"context", TextOrNull}}},
      {"llm_explain",
       Runs::Main,
       Needs::State,
       {{"id", Unsigned},
        {"text", Text},
        {"context", TextOrNull},
        {"translation", TextOrNull},
        {"lang", TextOrNull}}},
      {"llm_summarize", Runs::Main, Needs::State, {{"id", Unsigned}, {"text", Text}}},
      {"llm_unload", Runs::Main, Needs::State, {}},
  };
  auto good = [](T t) -> json {
    switch (t) {
      case Int:
      case IntOrNull:
      case Unsigned:
        return 1;
      case Bool:
        return true;
      case Object:
        return json::object();
      case Array:
        return json::array();
      default:
        return "x";
    }
  };
  auto expected = [](const char* key, T t) -> std::string {
    switch (t) {
      case Int:
      case IntOrNull:
        return "i64";
      case Unsigned:
        return "u64";
      case Bool:
        return "a boolean";
      case Object:
        return std::string_view(key) == "settings" ? "struct Settings" : "a map";
      case Array:
        return "a sequence";
      default:
        return "a string";
    }
  };

  testing_support::TempDir dir;
  platform::RecordingApp app{dir.path()};
  const auto& d = dispatch::Dispatcher::instance();
  auto call = [&](const char* name, json args) {
    std::promise<Reply> p;
    auto f = p.get_future();
    EXPECT_TRUE(d.invoke(app, name, std::move(args), [&](Reply r) { p.set_value(std::move(r)); }));
    EXPECT_EQ(f.wait_for(testing_support::kPatience), std::future_status::ready);
    return f.get();
  };

  // Before the shared state exists, rows that need it reject before reading any argument.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Command* c = d.find(r.name);
    if (!c) continue;
    EXPECT_EQ(c->runs, r.runs);
    EXPECT_EQ(c->needs, r.needs);
    if (r.needs == Needs::Nothing) continue;
    auto reply = call(r.name, json{{"bad", "args"}});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(
        reply.error().rfind(fmt::format("state not managed for field `{}` on command `{}`",
                                        r.needs == Needs::State ? "state" : "library", r.name),
                            0),
        0u)
        << reply.error();
  }
  // Every command of the application's table has its row: none escapes these checks.
  for (std::string_view name : d.names())
    EXPECT_TRUE(
        std::any_of(std::begin(rows), std::end(rows), [&](const Row& r) { return r.name == name; }))
        << name << " has no row";

  // With the state registered: a wrong-typed value for each argument in turn, the ones before it
  // valid, rejects naming that argument and its type, before the handler does anything.
  app.manage(std::make_shared<AppState>());
  app.manage(std::make_shared<library::Library>());
  for (const Row& r : rows) {
    if (!d.find(r.name)) continue;
    for (size_t i = 0; i < r.args.size(); ++i) {
      SCOPED_TRACE(fmt::format("{} {}", r.name, r.args[i].key));
      json args = json::object();
      for (size_t k = 0; k < i; ++k) args[r.args[k].key] = good(r.args[k].type);
      args[r.args[i].key] = json::array({1});
      if (r.args[i].type == Array) args[r.args[i].key] = "x";
      const char* shown = r.args[i].type == Array ? "string \"x\"" : "sequence";
      auto reply = call(r.name, args);
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error(),
                fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected {}",
                            r.args[i].key, r.name, shown, expected(r.args[i].key, r.args[i].type)));
    }
  }
}

namespace {

TEST(Requests, ParsedWithBoundedNestingAndIdsEchoedExactly) {
  auto deep = [](int levels, std::string_view where) {
    std::string nest = std::string(levels, '[') + std::string(levels, ']');
    return where == "id" ? R"({"id": )" + nest + R"(, "cmd": "x"})"
                         : R"({"id": 1, "cmd": "x", "args": {"a": )" + nest + "}}";
  };
  const std::string kDeep = "a request may nest at most 64 levels deep";
  const std::string kId = "a request id is null, a string or an integer of at most 64 bits";
  const std::string kShape = R"(a request is one JSON object {"id", "cmd", "args"})";
  struct Case {
    std::string line;
    std::string id;     // the id as it is echoed (compact JSON)
    std::string error;  // empty: the request is read
  };
  const Case cases[] = {
      {R"({"id": 1, "cmd": "x"})", "1", ""},
      {R"({"cmd": "x"})", "null", ""},
      {R"({"id": "a\"[[", "cmd": "x", "args": {"k": [1]}})", R"("a\"[[")", ""},
      {R"({"id": 18446744073709551615, "cmd": "x"})", "18446744073709551615", ""},
      {R"({"id": -9223372036854775808, "cmd": "x"})", "-9223372036854775808", ""},
      {R"({"id": 18446744073709551616, "cmd": "x"})", "null", kId},
      {R"({"id": 1.5, "cmd": "x"})", "null", kId},
      {R"({"id": [1], "cmd": "x"})", "null", kId},
      {R"({"id": 3})", "3", kShape},
      {"[1]", "null", kShape},
      {"{", "null", kShape},
      {deep(62, "args"), "1", ""},  // the object and "args" make 64
      {deep(63, "args"), "null", kDeep},
      {deep(100000, "id"), "null", kDeep},
      {deep(100000, "args"), "null", kDeep},
      // Brackets inside strings are text, not nesting.
      {R"({"id": 2, "cmd": "x", "args": {"s": ")" + std::string(1000, '[') + R"("}})", "2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 80));
    auto r = dispatch::parse_request(c.line);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(dump_compact(r->id), c.id);
      EXPECT_EQ(r->cmd, "x");
      EXPECT_TRUE(r->args.is_object());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
      EXPECT_EQ(dump_compact(r.error().id), c.id);
    }
  }
}

}  // namespace
