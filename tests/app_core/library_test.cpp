#include "app_core/library.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "app_core/dispatch.hpp"
#include "platform/recording_app.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using testing_support::TempDir;
using namespace std::string_literals;

namespace {

class LibraryTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path cfg = tmp / "config";
  platform::RecordingApp app{cfg};

  void SetUp() override { app.manage(std::make_shared<library::Library>()); }

  dispatch::Reply call(std::string_view name, const json& args = json::object()) {
    std::optional<dispatch::Reply> out;
    bool handled = dispatch::Dispatcher::instance().invoke(
        app, name, args, [&](dispatch::Reply r) { out = std::move(r); });
    EXPECT_TRUE(handled) << name;
    EXPECT_TRUE(out.has_value()) << name;
    return out ? std::move(*out) : dispatch::Reply(fail("no answer"));
  }
  ojson ok(std::string_view name, const json& args = json::object()) {
    auto r = call(name, args);
    EXPECT_TRUE(r.has_value()) << name << " " << args.dump() << ": " << r.error();
    return r ? *r : ojson();
  }
  std::string err(std::string_view name, const json& args = json::object()) {
    auto r = call(name, args);
    EXPECT_FALSE(r.has_value()) << name << " answered " << dump_compact(*r);
    return r ? std::string() : r.error();
  }
  // Runs SQL of the test's own (seeding, inspection) under the library lock.
  void exec(const std::string& sql) {
    auto st = library::with_connection(
        app, [&](const library::sql::Db& db) { return db.exec_batch(sql); });
    ASSERT_TRUE(st.has_value()) << st.error();
  }
  std::vector<std::string> column(const std::string& sql) {
    auto r = library::with_connection(
        app, [&](const library::sql::Db& db) -> Result<std::vector<std::string>> {
          auto st = db.prepare(sql);
          if (!st) return fail(st.error());
          std::vector<std::string> out;
          for (;;) {
            auto row = st->step();
            if (!row) return fail(row.error());
            if (!*row) return out;
            auto t = st->text_or_null(0);
            if (t && *t) {
              out.push_back(**t);
            } else {
              auto i = st->integer(0);
              out.push_back(i ? std::to_string(*i) : "NULL");
            }
          }
        });
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? *r : std::vector<std::string>();
  }
  void expect_index_consistent() {
    exec("INSERT INTO lines_fts(lines_fts) VALUES('integrity-check');");
  }
  int64_t new_session(const char* kind = "listen") {
    return ok("library_start_session", {{"kind", kind}, {"source", nullptr}}).get<int64_t>();
  }
  int64_t add_line(int64_t session, const std::string& text) {
    return ok("library_add_line", {{"session", session}, {"text", text}}).get<int64_t>();
  }
  std::shared_ptr<library::Library> lib() { return app.try_state<library::Library>(); }
};

// ---- opening, schema, closing ----

TEST_F(LibraryTest, FirstCommandCreatesFolderDatabaseAndSchema) {
  ASSERT_FALSE(fs::exists(cfg));
  EXPECT_EQ(ok("library_list"), ojson::array());
  EXPECT_TRUE(fs::is_directory(cfg));
  EXPECT_TRUE(fs::is_regular_file(cfg / "library.db"));
  EXPECT_TRUE(fs::exists(cfg / "library.db-wal"));
  EXPECT_TRUE(fs::exists(cfg / "library.db-shm"));
  auto names = column("SELECT name FROM sqlite_master");
  std::set<std::string> have(names.begin(), names.end());
  for (const char* n : {"sessions", "lines", "idx_lines_session", "idx_lines_translated",
                        "lines_fts", "lines_ai", "lines_ad", "lines_au"})
    EXPECT_TRUE(have.count(n)) << n;
  EXPECT_EQ(column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(column("PRAGMA foreign_keys"), std::vector<std::string>{"1"});
}

TEST_F(LibraryTest, ReopeningKeepsEverythingAndForeignKeysStayOn) {
  int64_t s = new_session();
  add_line(s, "kept across opens");
  ojson before = ok("library_get", {{"session", s}});
  library::close(app);
  EXPECT_FALSE(lib()->conn.has_value());
  EXPECT_EQ(ok("library_get", {{"session", s}}), before);
  EXPECT_EQ(err("library_add_line", {{"session", 4242}, {"text", "x"}}),
            "FOREIGN KEY constraint failed");
  expect_index_consistent();
}

TEST_F(LibraryTest, CloseThenRemovedFilesGiveAFreshLibrary) {
  add_line(new_session(), "old");
  library::close(app);
  for (const char* f : {"library.db", "library.db-wal", "library.db-shm"}) fs::remove(cfg / f);
  EXPECT_EQ(ok("library_list"), ojson::array());
  EXPECT_EQ(ok("library_search", {{"query", "old"}}), ojson::array());
  EXPECT_TRUE(fs::exists(cfg / "library.db"));
}

TEST_F(LibraryTest, CommandsBeforeRegistrationAreRefused) {
  platform::RecordingApp bare(tmp / "bare");
  std::optional<dispatch::Reply> out;
  dispatch::Dispatcher::instance().invoke(bare, "library_list", json::object(),
                                          [&](dispatch::Reply r) { out = std::move(r); });
  ASSERT_TRUE(out && !out->has_value());
  EXPECT_EQ(out->error().rfind("state not managed", 0), 0u) << out->error();
  library::close(bare);  // no library: nothing to do
  EXPECT_FALSE(fs::exists(tmp / "bare"));
}

class FailingPaths : public platform::RecordingApp {
 public:
  using RecordingApp::RecordingApp;
  Result<fs::path> config_dir() const override { return fail("no home folder to be found"); }
};

TEST_F(LibraryTest, OpenFailuresRejectEveryCommandAndTheNextOneRetries) {
  // A file where the application folder should be.
  testing_support::write_file(cfg, "not a folder");
  EXPECT_EQ(err("library_list"), "File exists (os error 17)");
  EXPECT_EQ(err("library_start_session", {{"kind", "listen"}}), "File exists (os error 17)");
  EXPECT_FALSE(lib()->conn.has_value());
  fs::remove(cfg);
  EXPECT_EQ(ok("library_list"), ojson::array());
  library::close(app);

  // A file where a parent folder should be.
  platform::RecordingApp nested(tmp / "config" / "library.db-x" / "deeper");
  nested.manage(std::make_shared<library::Library>());
  testing_support::write_file(tmp / "config" / "library.db-x", "");
  auto r = library::library_list(nested);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");

  // A folder where "library.db" should be.
  for (const char* f : {"library.db", "library.db-wal", "library.db-shm"}) fs::remove(cfg / f);
  fs::create_directories(cfg / "library.db");
  EXPECT_EQ(err("library_list"), "unable to open database file: " + (cfg / "library.db").string());
  EXPECT_FALSE(lib()->conn.has_value());
  fs::remove(cfg / "library.db");
  EXPECT_EQ(ok("library_list"), ojson::array());

  // The path service's own text, unchanged.
  FailingPaths nowhere(tmp / "unused");
  nowhere.manage(std::make_shared<library::Library>());
  auto p = library::db_path(nowhere);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error(), "no home folder to be found");
  auto l = library::library_list(nowhere);
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error(), "no home folder to be found");
}

// ---- session and line commands: one table of commands x edge inputs ----

struct CommandCase {
  const char* cmd;
  const char* args;    // JSON
  const char* answer;  // JSON answer, or "!" followed by the rejection text
  const char* checks;  // JSON object: pointer into library_get of session 1 -> expected value
};

const CommandCase kCommandCases[] = {
    // Argument decoding.
    {"library_start_session", R"({"kind":5})",
     "!invalid args `kind` for command `library_start_session`: invalid type: integer `5`, "
     "expected a string",
     nullptr},
    {"library_start_session", R"({})",
     "!invalid args `kind` for command `library_start_session`: command library_start_session "
     "missing required key kind",
     nullptr},
    {"library_start_session", R"({"kind":"file","source":7})",
     "!invalid args `source` for command `library_start_session`: invalid type: integer `7`, "
     "expected a string",
     nullptr},
    {"library_add_line", R"({"session":"1","text":"x"})",
     "!invalid args `session` for command `library_add_line`: invalid type: string \"1\", "
     "expected i64",
     nullptr},
    {"library_add_line", R"({"session":1.0,"text":"x"})",
     "!invalid args `session` for command `library_add_line`: invalid type: floating point "
     "`1.0`, expected i64",
     nullptr},
    {"library_add_line", R"({"session":9223372036854775808,"text":"x"})",
     "!invalid args `session` for command `library_add_line`: invalid value: integer "
     "`9223372036854775808`, expected i64",
     nullptr},
    {"library_add_line", R"({"session":1,"at":"now","text":"x"})",
     "!invalid args `at` for command `library_add_line`: invalid type: string \"now\", expected "
     "i64",
     nullptr},
    {"library_add_line", R"({"session":1,"speaker":true,"text":"x"})",
     "!invalid args `speaker` for command `library_add_line`: invalid type: boolean `true`, "
     "expected i64",
     nullptr},
    {"library_add_line", R"({"session":1})",
     "!invalid args `text` for command `library_add_line`: command library_add_line missing "
     "required key text",
     nullptr},
    {"library_get", R"({"session":"1"})",
     "!invalid args `session` for command `library_get`: invalid type: string \"1\", expected "
     "i64",
     nullptr},
    {"library_search", R"({"query":null})",
     "!invalid args `query` for command `library_search`: invalid type: null, expected a string",
     nullptr},
    {"library_rename", R"({"session":1,"title":null})",
     "!invalid args `title` for command `library_rename`: invalid type: null, expected a string",
     nullptr},
    {"library_set_translation", R"({"line":1})",
     "!invalid args `text` for command `library_set_translation`: command "
     "library_set_translation missing required key text",
     nullptr},
    // Foreign key, NUL, extreme integers.
    {"library_add_line", R"({"session":999,"text":"x"})", "!FOREIGN KEY constraint failed",
     nullptr},
    {"library_add_line", R"({"session":1,"at":null,"speaker":null,"text":"a\u0000b"})", "2",
     R"({"/lines/1/text":"a\u0000b","/lines/1/at":null,"/lines/1/speaker":null})"},
    {"library_add_line",
     R"({"session":1,"at":-9223372036854775808,"speaker":9223372036854775807,"text":""})", "3",
     R"({"/lines/2/at":-9223372036854775808,"/lines/2/speaker":9223372036854775807,
         "/lines/2/text":""})"},
    // Trimming with Unicode white space (rename and tags only).
    {"library_rename", R"({"session":1,"title":" \u3000\n My  talk \t\u2028"})", "null",
     R"({"/title":"My  talk"})"},
    {"library_rename", R"({"session":1,"title":" \u3000 \u00a0\u0085"})", "null",
     R"({"/title":null})"},
    {"library_rename", R"({"session":999,"title":"x"})", "null", R"({"/title":null})"},
    {"library_set_tags", R"({"session":1,"tags":"\u2003 work, ideas \r\n"})", "null",
     R"({"/tags":"work, ideas"})"},
    {"library_set_tags", R"({"session":1,"tags":""})", "null", R"({"/tags":null})"},
    // Summary and translation are stored exactly, the empty text included.
    {"library_set_summary", R"({"session":1,"summary":""})", "null",
     R"({"/hasSummary":true,"/summary":""})"},
    {"library_set_summary", R"({"session":1,"summary":"  x\u0000  "})", "null",
     R"({"/summary":"  x\u0000  "})"},
    {"library_set_translation", R"({"line":1,"text":""})", "null",
     R"({"/translated":true,"/lines/0/translation":""})"},
    {"library_set_translation", R"({"line":999,"text":"x"})", "null", nullptr},
    // Speakers: set, cleared by null, cleared by an absent key.
    {"library_set_speaker", R"({"line":1,"speaker":2})", "null", R"({"/lines/0/speaker":2})"},
    {"library_set_speaker", R"({"line":1,"speaker":null})", "null", R"({"/lines/0/speaker":null})"},
    {"library_set_speaker", R"({"line":1,"speaker":4})", "null", R"({"/lines/0/speaker":4})"},
    {"library_set_speaker", R"({"line":1})", "null", R"({"/lines/0/speaker":null})"},
    {"library_set_speaker", R"({"line":999,"speaker":1})", "null", nullptr},
    // Ending: stores the numbers, null overwrites; unknown sessions are not errors.
    {"library_end_session", R"({"session":1,"durationMs":1500,"words":12})", "true",
     R"({"/durationMs":1500,"/words":12})"},
    {"library_end_session", R"({"session":1,"durationMs":null})", "true",
     R"({"/durationMs":null,"/words":null})"},
    {"library_end_session", R"({"session":999})", "false", nullptr},
    {"library_get", R"({"session":999})", "!Query returned no rows", nullptr},
    {"library_delete", R"({"session":999})", "null", R"({"/id":1})"},
};

TEST_F(LibraryTest, CommandsTable) {
  ASSERT_EQ(new_session(), 1);
  ASSERT_EQ(add_line(1, "first line"), 1);
  for (const auto& c : kCommandCases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args);
    auto r = call(c.cmd, json::parse(c.args));
    std::string_view want = c.answer;
    if (want.starts_with("!")) {
      ASSERT_FALSE(r.has_value()) << dump_compact(*r);
      EXPECT_EQ(r.error(), want.substr(1));
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, ojson::parse(want));
    }
    if (c.checks) {
      ojson got = ok("library_get", {{"session", 1}});
      const ojson checks = ojson::parse(c.checks);
      for (auto& [ptr, value] : checks.items())
        EXPECT_EQ(got.at(ojson::json_pointer(ptr)), value) << ptr;
    }
  }
  expect_index_consistent();
}

TEST_F(LibraryTest, StartSessionStoresKindSourceAndTheCurrentTime) {
  int64_t before = library::now_ms();
  int64_t id =
      ok("library_start_session", {{"kind", "file"}, {"source", "talk.m4a"}}).get<int64_t>();
  int64_t after = library::now_ms();
  ojson s = ok("library_get", {{"session", id}});
  EXPECT_EQ(s["kind"], "file");
  EXPECT_EQ(s["source"], "talk.m4a");
  EXPECT_GE(s["createdAt"].get<int64_t>(), before);
  EXPECT_LE(s["createdAt"].get<int64_t>(), after);
  int64_t other = ok("library_start_session", {{"kind", "dictation"}}).get<int64_t>();
  EXPECT_EQ(ok("library_get", {{"session", other}})["source"], nullptr);
  EXPECT_EQ(other, id + 1);
}

TEST_F(LibraryTest, EndingASessionWithoutLinesDeletesIt) {
  int64_t s = new_session();
  EXPECT_EQ(ok("library_end_session", {{"session", s}, {"durationMs", 10}, {"words", 0}}), false);
  EXPECT_EQ(err("library_get", {{"session", s}}), "Query returned no rows");
  EXPECT_EQ(ok("library_list"), ojson::array());
}

TEST_F(LibraryTest, DeleteRemovesSessionLinesAndIndexEntries) {
  int64_t a = new_session();
  int64_t b = new_session();
  add_line(a, "walrus one");
  add_line(a, "walrus two");
  add_line(b, "walrus three");
  EXPECT_EQ(ok("library_delete", {{"session", a}}), nullptr);
  EXPECT_EQ(err("library_get", {{"session", a}}), "Query returned no rows");
  EXPECT_EQ(column("SELECT COUNT(*) FROM lines"), std::vector<std::string>{"1"});
  ojson found = ok("library_search", {{"query", "walrus"}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["id"], b);
  expect_index_consistent();
}

// ---- listing and detail ----

TEST_F(LibraryTest, ListRecordsKeyOrderSnippetCutAndTies) {
  int64_t a = new_session();
  int64_t b = new_session();
  int64_t c = new_session();
  // 159 ASCII letters, then multi-byte characters: the cut keeps 160 whole code points.
  std::string first = std::string(159, 'x') + "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  add_line(a, first);
  add_line(a, "second line");
  int64_t bl = add_line(b, "short");
  ok("library_set_translation", {{"line", bl}, {"text", "kurz"}});
  ok("library_set_summary", {{"session", b}, {"summary", "sum"}});
  ok("library_set_tags", {{"session", b}, {"tags", "t"}});
  // a and b in the same millisecond, c older.
  exec("UPDATE sessions SET created_at = 5000 WHERE id IN (" + std::to_string(a) + "," +
       std::to_string(b) +
       "); UPDATE sessions SET created_at = 4000 WHERE id = " + std::to_string(c) + ";");
  ojson list = ok("library_list");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(dump_compact(list[0]),
            R"({"id":2,"kind":"listen","title":null,"source":null,"createdAt":5000,)"
            R"("durationMs":null,"words":null,"hasSummary":true,"translated":true,"tags":"t",)"
            R"("snippet":"short","lineId":null})");
  EXPECT_EQ(list[1]["id"], a);
  EXPECT_EQ(list[1]["snippet"], std::string(159, 'x') + "\xC3\xA9");
  EXPECT_EQ(list[1]["translated"], false);
  EXPECT_EQ(list[2]["id"], c);
  EXPECT_EQ(list[2]["snippet"], nullptr);  // no lines
}

TEST_F(LibraryTest, GetAnswersTheDetailRecordInOrder) {
  int64_t s = ok("library_start_session", {{"kind", "file"}, {"source", "a.wav"}}).get<int64_t>();
  ok("library_add_line", {{"session", s}, {"at", 7}, {"speaker", 1}, {"text", "one"}});
  ok("library_add_line", {{"session", s}, {"text", "two"}});
  ok("library_set_translation", {{"line", 2}, {"text", "zwei"}});
  exec("UPDATE sessions SET created_at = 1234 WHERE id = 1;");
  EXPECT_EQ(dump_compact(ok("library_get", {{"session", s}})),
            R"({"id":1,"kind":"file","title":null,"source":"a.wav","createdAt":1234,)"
            R"("durationMs":null,"words":null,"hasSummary":false,"translated":true,"tags":null,)"
            R"("snippet":null,"lineId":null,"summary":null,"lines":[)"
            R"({"id":1,"at":7,"speaker":1,"text":"one","translation":null},)"
            R"({"id":2,"at":null,"speaker":null,"text":"two","translation":"zwei"}]})");
  int64_t empty = new_session();
  EXPECT_EQ(ok("library_get", {{"session", empty}})["lines"], ojson::array());
}

// ---- search: a seeded library and one table of queries ----

struct SearchCase {
  std::string query;
  std::vector<int64_t> ids;        // sessions, in answer order
  std::vector<const char*> snips;  // expected snippets (nullptr: any)
};

class SearchTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // Session ids 1..5; created_at fixes the order (3 and 4 tie: 4 comes first).
    struct Seed {
      int64_t created;
      std::vector<std::pair<std::string, std::string>> lines;  // text, translation
    };
    const Seed seeds[] = {
        {1000, {{"The quick brown fox jumps over the lazy dog", ""}, {"Alpha beta gamma", ""}}},
        {2000,
         {{"Quarterly budget meeting with the finance team", ""},
          {"Hola mundo", "Greetings planet"}}},
        {3000, {{"Caf\u00e9 cr\u00e8me \u00e0 Paris", ""}, {"say \"quoted\" words", ""}}},
        {3000, {{"budgetary alpha concerns", ""}}},
        {500,
         {{"w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w14 w15 needle w16 w17 w18 w19 w20 w21 "
           "w22 w23 w24 w25",
           ""}}},
    };
    for (const auto& s : seeds) {
      int64_t id = new_session();
      for (const auto& [text, tr] : s.lines) {
        int64_t l = add_line(id, text);
        if (!tr.empty()) ok("library_set_translation", {{"line", l}, {"text", tr}});
      }
      exec(fmt::format("UPDATE sessions SET created_at = {} WHERE id = {};", s.created, id));
    }
  }
};

TEST_F(SearchTest, QueriesTable) {
  const ojson all = ok("library_list");
  ASSERT_EQ(all.size(), 5u);
  const SearchCase cases[] = {
      {"fox", {1}, {"The quick brown [fox] jumps over the lazy dog"}},
      {"quick fox", {1}, {"The [quick] brown [fox] jumps over the lazy dog"}},
      {"  fox \u3000 quick\t", {1}, {"The [quick] brown [fox] jumps over the lazy dog"}},
      {"qui", {1}, {"The [quick] brown fox jumps over the lazy dog"}},
      {"qui fox", {}, {}},  // only the last term is a prefix
      {"budget",
       {4, 2},
       {"[budgetary] alpha concerns", "Quarterly [budget] meeting with the finance team"}},
      {"budget meeting", {2}, {"Quarterly [budget] [meeting] with the finance team"}},
      {"greetings", {2}, {"[Greetings] planet"}},  // only in a translation
      {"cafe", {3}, {"[Caf\u00e9] cr\u00e8me \u00e0 Paris"}},
      {"CAF\u00c9 creme", {3}, {"[Caf\u00e9] [cr\u00e8me] \u00e0 Paris"}},
      {"\"quoted\"", {3}, {"say \"[quoted]\" words"}},
      {"quo\"ted", {3}, {"say \"[quoted]\" words"}},
      {"fox\u0000jumps"s, {1}, {"The quick brown [fox] [jumps] over the lazy dog"}},
      {"fox\u0001jumps\u001f"s, {1}, {"The quick brown [fox] [jumps] over the lazy dog"}},
      {"alpha", {4, 1}, {"budgetary [alpha] concerns", "[Alpha] beta gamma"}},
      {"dog) NOT", {}, {}},
      {"(dog* AND", {}, {}},
      {"lazy dog)", {1}, {"The quick brown fox jumps over the [lazy] [dog]"}},
      {"needle", {5}, {"\u2026w11 w12 w13 w14 w15 [needle] w16 w17 w18 w19 w20 w21\u2026"}},
      {"zebra", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dump_compact(json(c.query)));
    ojson got = ok("library_search", {{"query", c.query}});
    ASSERT_EQ(got.size(), c.ids.size()) << dump_compact(got);
    for (size_t i = 0; i < c.ids.size(); ++i) {
      EXPECT_EQ(got[i]["id"], c.ids[i]);
      if (c.snips[i]) {
        EXPECT_EQ(got[i]["snippet"], c.snips[i]);
      }
      // The line id names the line the snippet comes from.
      ojson detail = ok("library_get", {{"session", c.ids[i]}});
      bool found = false;
      for (const auto& l : detail["lines"]) found |= l["id"] == got[i]["lineId"];
      EXPECT_TRUE(found);
    }
  }
  // No terms: the same answer as the list.
  for (const char* q : {"", "   ", "\u3000\t\n", "\"\"", " \" \"\" "})
    EXPECT_EQ(ok("library_search", {{"query", q}}), all) << q;
}

TEST_F(SearchTest, SeveralMatchingLinesListTheSessionOnce) {
  int64_t l = add_line(1, "another fox appears");
  ojson got = ok("library_search", {{"query", "fox"}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["id"], 1);
  // Snippet and line id come from the same line.
  if (got[0]["lineId"] == l)
    EXPECT_EQ(got[0]["snippet"], "another [fox] appears");
  else
    EXPECT_EQ(got[0]["snippet"], "The quick brown [fox] jumps over the lazy dog");
}

TEST_F(SearchTest, OnlyTheFirstTwoThousandMatchingLinesAreConsidered) {
  int64_t big = new_session();
  exec(fmt::format(
      "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
      "INSERT INTO lines(session_id, text) SELECT {}, 'common word ' || i FROM n; COMMIT;",
      big));
  int64_t late = new_session();
  add_line(late, "common too");
  ojson got = ok("library_search", {{"query", "common"}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["id"], big);
}

TEST_F(SearchTest, MatchTextQuotesEveryTermAndPrefixesTheLast) {
  EXPECT_EQ(library::match_text("alpha beta"), "\"alpha\" \"beta\"*");
  EXPECT_EQ(library::match_text(" a\"b\" \"\" c "), "\"ab\" \"c\"*");
  EXPECT_EQ(library::match_text(std::string("x\0y", 3)), "\"x\" \"y\"*");
  EXPECT_EQ(library::match_text(" \u3000\"\" "), std::nullopt);
}

TEST_F(SearchTest, RepeatedTermsCountOnceExceptTheLastPrefix) {
  EXPECT_EQ(library::match_text("a b a c a"), "\"a\" \"b\" \"c\" \"a\"*");
  EXPECT_EQ(library::search_terms("x x x"), (std::vector<std::string>{"x", "x"}));
}

TEST_F(SearchTest, HostileLinesAndQueriesStillGetAnExcerpt) {
  // A line holding one word 30,000 times, and one holding 300 different words: the excerpt of
  // each is made without snippet()'s cost, from the first words that hold a term.
  int64_t repeats = new_session();
  std::string many;
  for (int i = 0; i < 30000; ++i) many += i ? " zzz" : "Zzz";
  add_line(repeats, many);
  int64_t wide = new_session();
  std::string words, query;
  for (int i = 0; i < 300; ++i) {
    words += fmt::format("{}t{}", i ? " " : "", i);
    query += fmt::format("t{} ", 299 - i);
  }
  add_line(wide, words);

  ojson got = ok("library_search", {{"query", "zzz"}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["id"], repeats);
  std::string expected;
  for (int i = 0; i < 12; ++i) expected += i ? " [zzz]" : "[Zzz]";
  EXPECT_EQ(got[0]["snippet"], expected + "\u2026");

  got = ok("library_search", {{"query", query}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["id"], wide);
  // The excerpt marks the first eight phrases of the query only.
  const std::string snip = got[0]["snippet"].get<std::string>();
  EXPECT_NE(snip.find("[t299]"), std::string::npos) << snip;
  EXPECT_EQ(snip.find("[t291]"), std::string::npos) << snip;
}

TEST_F(SearchTest, ExcerptsMadeTogetherEqualSnippetAskedLineByLine) {
  // Sessions whose matching lines interleave with matching lines that are not answered, a
  // hostile line inside the range of the answered ones, translations, accents and prefixes: the
  // excerpt of every answered line must be what snippet() gives when asked for that line alone
  // (the first eight phrases marked), or for the hostile line the plain excerpt.
  for (int i = 0; i < 40; ++i) {
    int64_t s = new_session();
    add_line(s, fmt::format("Opening remarks {} about the budget and the roadmap", i));
    int64_t l =
        add_line(s, fmt::format("the beta release slipped {} weeks, caf\u00e9 talk today", i));
    if (i % 3 == 0)
      ok("library_set_translation", {{"line", l}, {"text", "la b\u00eata publi\u00e9e"}});
    add_line(s, fmt::format("beta budget beta roadmap {} closing words of the beta", i));
    if (i == 20) {
      std::string hostile;
      for (int k = 0; k < 60; ++k) hostile += k ? " beta" : "Beta";
      add_line(new_session(), hostile);
    }
  }
  struct Case {
    const char* query;
    const char* snippet_match;  // the phrases snippet() marks
    size_t hostile = 0;         // answers from the hostile line
  };
  const Case cases[] = {
      {"beta", "\"beta\"*", 1},
      {"budget beta", "\"budget\" \"beta\"*"},
      {"roadmap bet", "\"roadmap\" \"bet\"*"},
      {"cafe", "\"cafe\"*"},
      {"publiee", "\"publiee\"*"},
      {"the weeks", "\"the\" \"weeks\"*"},
      {"budget roadmap closing words of the beta 2 clo",
       "\"budget\" \"roadmap\" \"closing\" \"words\" \"of\" \"the\" \"beta\" \"2\""},
      {"the release slipped weeks cafe talk beta 1",
       "\"the\" \"release\" \"slipped\" \"weeks\" \"cafe\" \"talk\" \"beta\" \"1\"*"},
      // Nine terms: "today" is required but not marked.
      {"the release slipped weeks cafe talk beta 1 tod",
       "\"the\" \"release\" \"slipped\" \"weeks\" \"cafe\" \"talk\" \"beta\" \"1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    ojson got = ok("library_search", {{"query", c.query}});
    ASSERT_FALSE(got.empty());
    size_t hostile = 0;
    for (const auto& row : got) {
      const int64_t lid = row["lineId"].get<int64_t>();
      auto want = library::with_connection(
          app, [&](const library::sql::Db& db) -> Result<std::optional<std::string>> {
            auto st = db.prepare(
                "SELECT snippet(lines_fts, -1, '[', ']', '\u2026', 12) FROM lines_fts"
                " WHERE lines_fts MATCH ?1 AND rowid = ?2");
            if (!st) return fail(st.error());
            auto r = st->bind(1, std::string_view(c.snippet_match)).bind(2, lid).step();
            if (!r) return fail(r.error());
            if (!*r) return fail("the answered line does not match");
            return st->text_or_null(0);
          });
      ASSERT_TRUE(want.has_value()) << want.error();
      const std::string snip = row["snippet"].get<std::string>();
      if (snip.starts_with("[Beta] [beta]")) {
        ++hostile;  // more hits than snippet() is asked for: the plain excerpt
        std::string plain;
        for (int k = 0; k < 12; ++k) plain += k ? " [beta]" : "[Beta]";
        EXPECT_EQ(snip, plain + "\u2026");
      } else {
        EXPECT_EQ(snip, **want) << "line " << lid;
      }
    }
    EXPECT_EQ(hostile, c.hostile);
  }
}

TEST_F(SearchTest, ALongQueryUsesItsSixteenRarestTermsAndThreeTokensOfEach) {
  // The bounds only widen a result: of more than sixteen terms the commonest are not required,
  // nor tokens of a term after its third.
  int64_t s = new_session();
  add_line(s, "k1 k2 k3 k4 k5 k6 k7 k8 k9 k10 k11 k12 k13 k14 k15 k16 x.y.z");
  int64_t other = new_session();
  for (int i = 0; i < 300; ++i) add_line(other, "common words");
  std::string query;
  for (int i = 1; i <= 16; ++i) query += fmt::format("k{} ", i);
  for (const std::string& q : {query + "common", "common " + query}) {
    SCOPED_TRACE(q);
    ojson got = ok("library_search", {{"query", q}});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["id"], s);
    EXPECT_EQ(got[0]["snippet"], "[k1] [k2] [k3] [k4] [k5] [k6] [k7] [k8] k9 k10 k11 k12\u2026");
  }
  // A term on no line is among the rarest: such a query stays exact.
  EXPECT_TRUE(ok("library_search", {{"query", query + "absent"}}).empty());
  EXPECT_TRUE(ok("library_search", {{"query", "absent " + query}}).empty());
  ojson got;
  got = ok("library_search", {{"query", "x.y.z.absent"}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["id"], s);
  EXPECT_TRUE(ok("library_search", {{"query", "x.y.absent"}}).empty());
}

TEST_F(SearchTest, ALongQueryKeepsItsUnfinishedLastWordAsAPrefix) {
  // The word being typed matches no line whole, yet the query it ends finds the line it begins.
  // The 21 words are commoner than any word beginning "bud", so those are always kept.
  int64_t s = new_session();
  std::string words;
  for (int i = 1; i <= 21; ++i) words += fmt::format("p{} ", i);
  add_line(s, words + "budget");
  int64_t other = new_session();
  add_line(other, words + "bud");
  for (int i = 0; i < 3; ++i) add_line(other, words);
  struct Case {
    std::string query;
    std::vector<int64_t> sessions;
  };
  for (const Case& c : std::vector<Case>{
           {words + "budg", {s}},
           {words + "bud", {s, other}},
           {words + "budget", {s}},
           {words + "budgets", {}},
           {"budg " + words, {}},  // not the last word: a whole word, on no line
       }) {
    SCOPED_TRACE(c.query);
    ojson got = ok("library_search", {{"query", c.query}});
    std::vector<int64_t> ids;
    for (const auto& m : got) ids.push_back(m["id"].get<int64_t>());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.sessions);
  }
}

TEST_F(LibraryTest, AnIndexWithoutPrefixIndexesIsMadeAgainWithThem) {
  // A library from before the prefix indexes: the same tables, the index declared without them.
  fs::create_directories(cfg);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((cfg / "library.db").c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TABLE sessions (id INTEGER PRIMARY KEY, kind TEXT NOT NULL, title "
                         "TEXT, source TEXT, created_at INTEGER NOT NULL, duration_ms INTEGER, "
                         "words INTEGER, summary TEXT, tags TEXT);"
                         "CREATE TABLE lines (id INTEGER PRIMARY KEY, session_id INTEGER NOT NULL "
                         "REFERENCES sessions(id) ON DELETE CASCADE, at INTEGER, speaker INTEGER, "
                         "text TEXT NOT NULL, translation TEXT);"
                         "CREATE VIRTUAL TABLE lines_fts USING fts5(text, translation, "
                         "content='lines', content_rowid='id');"
                         "INSERT INTO sessions(kind, created_at) VALUES ('listen', 1);"
                         "INSERT INTO lines(session_id, text) VALUES (1, 'Tomatoes and tea');"
                         "INSERT INTO lines_fts(rowid, text, translation) "
                         "VALUES (1, 'Tomatoes and tea', '');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);

  ojson got = ok("library_search", {{"query", "t"}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["snippet"], "[Tomatoes] and [tea]");
  auto sql = column("SELECT sql FROM sqlite_master WHERE name = 'lines_fts'");
  ASSERT_EQ(sql.size(), 1u);
  EXPECT_NE(sql[0].find("prefix='1 2 3'"), std::string::npos) << sql[0];
  expect_index_consistent();
  // Lines added afterwards are indexed by the triggers as before.
  add_line(1, "toast");
  EXPECT_EQ(ok("library_search", {{"query", "toa"}}).size(), 1u);
  expect_index_consistent();
}

// ---- retention ----

TEST_F(LibraryTest, RetentionBoundaryAndOrphanLines) {
  constexpr int64_t kNow = 40LL * 86'400'000 + 123;
  constexpr int64_t kCutoff = kNow - 7LL * 86'400'000;
  int64_t at_cutoff = new_session();
  int64_t older = new_session();
  add_line(at_cutoff, "stays here");
  add_line(older, "goes away");
  exec(fmt::format(
      "UPDATE sessions SET created_at = {} WHERE id = {}; UPDATE sessions SET created_at = {} "
      "WHERE id = {}; PRAGMA foreign_keys = OFF; INSERT INTO lines(session_id, text) VALUES "
      "(777, 'orphan away'); PRAGMA foreign_keys = ON;",
      kCutoff, at_cutoff, kCutoff - 1, older));
  library::delete_older_than_at(app, 7, kNow);
  ojson list = ok("library_list");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], at_cutoff);
  EXPECT_EQ(column("SELECT text FROM lines"), std::vector<std::string>{"stays here"});
  EXPECT_EQ(ok("library_search", {{"query", "away"}}), ojson::array());
  expect_index_consistent();
}

TEST_F(LibraryTest, RetentionWithTheLargestPeriodKeepsEverything) {
  int64_t s = new_session();
  add_line(s, "ancient");
  exec("UPDATE sessions SET created_at = -5000000000000;");
  library::delete_older_than(app, 4'294'967'295u);
  EXPECT_EQ(ok("library_list").size(), 1u);
}

TEST_F(LibraryTest, RetentionUnsetOrZeroOpensNothing) {
  library::apply_retention(app, std::nullopt);
  library::apply_retention(app, 0);
  EXPECT_FALSE(lib()->conn.has_value());
  EXPECT_FALSE(fs::exists(cfg));
  library::apply_retention(app, 30);  // opens, and the connection stays for later commands
  EXPECT_TRUE(lib()->conn.has_value());
  EXPECT_TRUE(fs::exists(cfg / "library.db"));
}

TEST_F(LibraryTest, RetentionFailuresAreSilent) {
  testing_support::write_file(cfg, "");
  library::apply_retention(app, 1);
  EXPECT_FALSE(lib()->conn.has_value());
  platform::RecordingApp bare(tmp / "bare");
  library::apply_retention(bare, 1);  // not registered
  EXPECT_TRUE(app.events().empty());
}

}  // namespace
