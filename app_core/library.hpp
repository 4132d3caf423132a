// The transcript library: sessions and their lines in "library.db" (SQLite, write-ahead log) with
// a full-text index over each line's text and translation, and the "library_*" commands.
//
// `Library` is shared state registered by the setup step: a lock around an optional connection,
// empty until the first library command (or the start-up retention step) opens the database, and
// emptied again by `close` before all data is deleted. Every use of the connection happens under
// that lock — the connection is opened without SQLite's own mutex — and every prepared statement
// is finalised before the lock is released (statements live inside the `with_connection`
// callback). Lock order: `Library::mu` is a leaf; no other lock is taken while it is held.
// Commands run on the main thread; nothing here starts a thread.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app_core/dispatch.hpp"
#include "platform/app_handle.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace library {

// Thin RAII wrappers: a connection closes itself, a statement finalises itself. Values reach SQL
// only through bound parameters. Failures carry the connection's error message.
namespace sql {

class Stmt;

class Db {
 public:
  Db() = default;
  explicit Db(sqlite3* db) : db_(db) {}
  sqlite3* get() const { return db_.get(); }
  std::string errmsg() const;
  Result<Stmt> prepare(std::string_view sql) const;
  // Runs every statement of a batch without parameters; rows are ignored.
  Status exec_batch(std::string_view sql) const;
  int64_t last_insert_rowid() const;

 private:
  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  std::unique_ptr<sqlite3, Close> db_;
};

class Stmt {
 public:
  Stmt(const Db& db, sqlite3_stmt* st) : db_(&db), st_(st) {}

  // Parameters are 1-based. A failing bind is reported by the next `step`.
  Stmt& bind(int i, int64_t v);
  Stmt& bind(int i, std::string_view v);
  Stmt& bind(int i, const std::optional<int64_t>& v);
  Stmt& bind(int i, const std::optional<std::string>& v);
  Stmt& bind_null(int i);

  // Back to before its first step, to run again; the bound values stay.
  Stmt& reset();

  // true: a row is ready; false: the statement is done.
  Result<bool> step();
  // Steps to the end, ignoring rows.
  Status run();

  // Column readers (0-based); a value of another storage class is a conversion error.
  Result<int64_t> integer(int i) const;
  Result<std::optional<int64_t>> integer_or_null(int i) const;
  Result<std::string> text(int i) const;
  Result<std::optional<std::string>> text_or_null(int i) const;

 private:
  struct Finalize {
    void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
  };
  std::string type_error(int i) const;
  const Db* db_;
  std::unique_ptr<sqlite3_stmt, Finalize> st_;
  int bind_rc_ = SQLITE_OK;
};

}  // namespace sql

struct Library {
  std::mutex mu;
  std::optional<sql::Db> conn;  // guarded by `mu`
};

// "library.db" in the application folder; the path service's error text on failure.
Result<std::filesystem::path> db_path(platform::AppHandle& app);
// Creates the folder, opens (or creates) the database and runs the schema batch.
Result<sql::Db> open(platform::AppHandle& app);
// Current wall-clock time in milliseconds since the Unix epoch (0 before the epoch).
int64_t now_ms();

namespace detail {
Result<std::shared_ptr<Library>> registered(platform::AppHandle& app);
// Opens the database into the slot when it is empty; the caller holds `lib.mu`.
Status ensure_open(platform::AppHandle& app, Library& lib);
}  // namespace detail

// The one locked step every library command runs through: the lock is held from before the
// database is opened until `fn` (which gets the connection) has returned.
template <class F>
auto with_connection(platform::AppHandle& app, F&& fn) -> std::invoke_result_t<F, const sql::Db&> {
  using R = std::invoke_result_t<F, const sql::Db&>;
  auto lib = detail::registered(app);
  if (!lib) return R(fail(lib.error()));
  std::lock_guard lk((*lib)->mu);
  if (auto st = detail::ensure_open(app, **lib); !st) return R(fail(st.error()));
  return fn(*(*lib)->conn);
}

// Retention: deletes sessions created more than `days` days before `now` (a session exactly at
// the cutoff stays), then every line whose session is gone. Failures are dropped silently.
void delete_older_than(platform::AppHandle& app, uint32_t days);
void delete_older_than_at(platform::AppHandle& app, uint32_t days, int64_t now);
// The setup step's retention: nothing (not even opening the database) when the setting is unset
// or 0, else `delete_older_than`.
void apply_retention(platform::AppHandle& app, std::optional<uint32_t> auto_delete_days);
// Drops the connection (the slot becomes empty) so the files can be removed; the next command
// opens a fresh database. Nothing happens before `Library` is registered.
void close(platform::AppHandle& app);

// One session as lists show it.
struct SessionMeta {
  int64_t id = 0;
  std::string kind;
  std::optional<std::string> title;
  std::optional<std::string> source;
  int64_t created_at = 0;
  std::optional<int64_t> duration_ms;
  std::optional<int64_t> words;
  bool has_summary = false;
  bool translated = false;
  std::optional<std::string> tags;
  std::optional<std::string> snippet;
  std::optional<int64_t> line_id;
};

struct SessionLine {
  int64_t id = 0;
  std::optional<int64_t> at;
  std::optional<int64_t> speaker;
  std::string text;
  std::optional<std::string> translation;
};

struct SessionDetail {
  SessionMeta meta;
  std::optional<std::string> summary;
  std::vector<SessionLine> lines;
};

ojson to_json(const SessionMeta& m);
ojson to_json(const SessionLine& l);
ojson to_json(const SessionDetail& d);

// The first ten columns of the shared session column list.
Result<SessionMeta> meta_from_row(const sql::Stmt& st);

// The terms of a search query: split at Unicode white space and control characters, without
// double quotes, empty ones dropped, and repeats of an earlier term dropped except the last.
std::vector<std::string> search_terms(std::string_view query);
// The full-text MATCH text for a search query: each term as a quoted phrase, the last one a
// prefix. Nothing when no term is left.
std::optional<std::string> match_text(std::string_view query);

Result<int64_t> library_start_session(platform::AppHandle& app, const std::string& kind,
                                      const std::optional<std::string>& source);
Result<int64_t> library_add_line(platform::AppHandle& app, int64_t session,
                                 std::optional<int64_t> at, std::optional<int64_t> speaker,
                                 const std::string& text);
Result<bool> library_end_session(platform::AppHandle& app, int64_t session,
                                 std::optional<int64_t> duration_ms, std::optional<int64_t> words);
Status library_rename(platform::AppHandle& app, int64_t session, std::string_view title);
Status library_set_tags(platform::AppHandle& app, int64_t session, std::string_view tags);
Status library_set_summary(platform::AppHandle& app, int64_t session, const std::string& summary);
Status library_set_speaker(platform::AppHandle& app, int64_t line, std::optional<int64_t> speaker);
Status library_set_translation(platform::AppHandle& app, int64_t line, const std::string& text);
Status library_delete(platform::AppHandle& app, int64_t session);
Result<std::vector<SessionMeta>> library_list(platform::AppHandle& app);
Result<std::vector<SessionMeta>> library_search(platform::AppHandle& app, std::string_view query);
Result<SessionDetail> library_get(platform::AppHandle& app, int64_t session);

// The "library_*" rows of the command table.
std::span<const dispatch::Command> commands();

}  // namespace library
