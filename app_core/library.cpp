#include "app_core/library.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <span>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/os_error.hpp"
#include "platform/utf8.hpp"

namespace library {

namespace sql {

std::string Db::errmsg() const { return db_ ? sqlite3_errmsg(db_.get()) : "out of memory"; }

int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }

Result<Stmt> Db::prepare(std::string_view sql) const {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return fail(errmsg());
  }
  return Stmt(*this, st);
}

Status Db::exec_batch(std::string_view sql) const {
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_.get(), p, static_cast<int>(end - p), &raw, &tail);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(raw);
      return fail(errmsg());
    }
    p = tail;
    if (!raw) continue;  // white space or a comment
    Stmt st(*this, raw);
    if (auto r = st.run(); !r) return r;
  }
  return {};
}

Stmt& Stmt::bind(int i, int64_t v) {
  int rc = sqlite3_bind_int64(st_.get(), i, v);
  if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Stmt& Stmt::bind(int i, std::string_view v) {
  // An explicit length keeps NUL characters inside the text.
  int rc = sqlite3_bind_text64(st_.get(), i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Stmt& Stmt::bind(int i, const std::optional<int64_t>& v) { return v ? bind(i, *v) : bind_null(i); }

Stmt& Stmt::bind(int i, const std::optional<std::string>& v) {
  return v ? bind(i, std::string_view(*v)) : bind_null(i);
}

Stmt& Stmt::bind_null(int i) {
  int rc = sqlite3_bind_null(st_.get(), i);
  if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Stmt& Stmt::reset() {
  sqlite3_reset(st_.get());
  bind_rc_ = SQLITE_OK;
  return *this;
}

Result<bool> Stmt::step() {
  if (bind_rc_ != SQLITE_OK) return fail(sqlite3_errstr(bind_rc_));
  int rc = sqlite3_step(st_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(db_->errmsg());
}

Status Stmt::run() {
  for (;;) {
    auto r = step();
    if (!r) return fail(r.error());
    if (!*r) return {};
  }
}

std::string Stmt::type_error(int i) const {
  const char* type = "Null";
  switch (sqlite3_column_type(st_.get(), i)) {
    case SQLITE_INTEGER:
      type = "Integer";
      break;
    case SQLITE_FLOAT:
      type = "Real";
      break;
    case SQLITE_TEXT:
      type = "Text";
      break;
    case SQLITE_BLOB:
      type = "Blob";
      break;
    default:
      break;
  }
  const char* name = sqlite3_column_name(st_.get(), i);
  return fmt::format("Invalid column type {} at index: {}, name: {}", type, i, name ? name : "");
}

Result<int64_t> Stmt::integer(int i) const {
  if (sqlite3_column_type(st_.get(), i) != SQLITE_INTEGER) return fail(type_error(i));
  return sqlite3_column_int64(st_.get(), i);
}

Result<std::optional<int64_t>> Stmt::integer_or_null(int i) const {
  if (sqlite3_column_type(st_.get(), i) == SQLITE_NULL) return std::optional<int64_t>();
  auto v = integer(i);
  if (!v) return fail(v.error());
  return std::optional<int64_t>(*v);
}

Result<std::string> Stmt::text(int i) const {
  if (sqlite3_column_type(st_.get(), i) != SQLITE_TEXT) return fail(type_error(i));
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(st_.get(), i));
  int n = sqlite3_column_bytes(st_.get(), i);
  return std::string(p ? p : "", static_cast<size_t>(n));
}

Result<std::optional<std::string>> Stmt::text_or_null(int i) const {
  if (sqlite3_column_type(st_.get(), i) == SQLITE_NULL) return std::optional<std::string>();
  auto v = text(i);
  if (!v) return fail(v.error());
  return std::optional<std::string>(std::move(*v));
}

}  // namespace sql

namespace {

// The schema batch: creates what is missing and leaves an existing database as it is. The page
// cache may grow to 32 MiB (SQLite's default is 2 MiB): a search reads the table pages of up to
// 2,000 matching lines, scattered over the file, and with the small cache every search (every
// pause in typing) read them again from the system. The cache fills only as pages are read.
constexpr std::string_view kSchema = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;
PRAGMA cache_size = -32768;
CREATE TABLE IF NOT EXISTS sessions (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  title TEXT,
  source TEXT,
  created_at INTEGER NOT NULL,
  duration_ms INTEGER,
  words INTEGER,
  summary TEXT,
  tags TEXT
);
CREATE TABLE IF NOT EXISTS lines (
  id INTEGER PRIMARY KEY,
  session_id INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  at INTEGER,
  speaker INTEGER,
  text TEXT NOT NULL,
  translation TEXT
);
CREATE INDEX IF NOT EXISTS idx_lines_session ON lines(session_id);
CREATE INDEX IF NOT EXISTS idx_lines_translated ON lines(session_id) WHERE translation IS NOT NULL;
CREATE VIRTUAL TABLE IF NOT EXISTS lines_fts USING fts5(
  text, translation, content='lines', content_rowid='id', prefix='1 2 3'
);
CREATE TRIGGER IF NOT EXISTS lines_ai AFTER INSERT ON lines BEGIN
  INSERT INTO lines_fts(rowid, text, translation)
  VALUES (new.id, new.text, coalesce(new.translation, ''));
END;
CREATE TRIGGER IF NOT EXISTS lines_ad AFTER DELETE ON lines BEGIN
  INSERT INTO lines_fts(lines_fts, rowid, text, translation)
  VALUES ('delete', old.id, old.text, coalesce(old.translation, ''));
END;
CREATE TRIGGER IF NOT EXISTS lines_au AFTER UPDATE ON lines BEGIN
  INSERT INTO lines_fts(lines_fts, rowid, text, translation)
  VALUES ('delete', old.id, old.text, coalesce(old.translation, ''));
  INSERT INTO lines_fts(rowid, text, translation)
  VALUES (new.id, new.text, coalesce(new.translation, ''));
END;
)sql";

// The index of a library made before it had prefix indexes is made again with them: without
// them a short prefix ("t*") merges the whole posting lists of every word it begins, seconds
// on a large library. The rebuild runs once, in one transaction.
constexpr std::string_view kPrefixIndexUpgrade = R"sql(
BEGIN IMMEDIATE;
DROP TABLE lines_fts;
CREATE VIRTUAL TABLE lines_fts USING fts5(
  text, translation, content='lines', content_rowid='id', prefix='1 2 3'
);
INSERT INTO lines_fts(lines_fts) VALUES ('rebuild');
COMMIT;
)sql";

// The shared session column list (columns 0 to 9 of every listing). The translation flag is
// answered by `idx_lines_translated`, which holds the translated lines only: through
// `idx_lines_session` it read every line of every listed session (50,000 rows for a list of 500).
#define MM_SESSION_COLUMNS                                                             \
  "s.id, s.kind, s.title, s.source, s.created_at, s.duration_ms, s.words, s.summary, " \
  "s.tags, EXISTS(SELECT 1 FROM lines l WHERE l.session_id = s.id AND l.translation IS NOT NULL)"

// Sessions made in the same millisecond are ordered by id, newest first, so that listings are
// deterministic. The inner query picks the 500 ids first so that the per-session subqueries
// run for those rows only, not for every session in the library (SQLite would otherwise
// evaluate them for every row before sorting).
constexpr std::string_view kListSql =
    "SELECT " MM_SESSION_COLUMNS
    ", (SELECT text FROM lines l WHERE l.session_id = s.id ORDER BY l.id LIMIT 1)"
    " FROM (SELECT id FROM sessions ORDER BY created_at DESC, id DESC LIMIT 500) top"
    " JOIN sessions s ON s.id = top.id ORDER BY s.created_at DESC, s.id DESC";

// The search picks its sessions and their lines first; the excerpts are made afterwards for
// the (at most 200) lines answered, not for all 2,000 considered. The considered lines are
// grouped by session on their own (the earliest line of a session answers for it), the 200
// newest of those sessions are picked by their creation time alone, and only those rows read
// the session columns: grouping the joined rows sorted every column of 2,000 rows twice.
constexpr std::string_view kSearchSql =
    "SELECT " MM_SESSION_COLUMNS
    ", NULL, top.lid FROM ("
    "SELECT s.id AS sid, g.lid AS lid FROM ("
    "SELECT sid, min(lid) AS lid FROM ("
    "SELECT l.session_id AS sid, l.id AS lid"
    " FROM lines_fts JOIN lines l ON l.id = lines_fts.rowid"
    " WHERE lines_fts MATCH ?1 LIMIT 2000) GROUP BY sid) g"
    " JOIN sessions s ON s.id = g.sid ORDER BY s.created_at DESC, s.id DESC LIMIT 200) top"
    " JOIN sessions s ON s.id = top.sid ORDER BY s.created_at DESC, s.id DESC";

// The excerpts of the answered lines come from one walk over the matches between the lowest and
// the highest of their ids: a query per line would set up the index's posting lists once per
// line (for a prefix, merging those of every word it begins), which costs more than the walk.
// Only the lines listed in ?4 (a JSON array of ids) get an excerpt; the unary plus keeps that
// test out of the index's hands so that it filters the walk instead of restarting it per id.
constexpr std::string_view kSnippetsSql =
    "SELECT rowid, snippet(lines_fts, -1, '[', ']', '\u2026', 12) FROM lines_fts"
    " WHERE lines_fts MATCH ?1 AND rowid BETWEEN ?2 AND ?3"
    " AND +rowid IN (SELECT value FROM json_each(?4))";

// The texts of the lines listed in ?1 (a JSON array of ids), in one statement: a statement per
// line took the database's read lock once per line.
constexpr std::string_view kLineTextsSql =
    "SELECT l.id, l.text, coalesce(l.translation, '') FROM lines l"
    " WHERE l.id IN (SELECT value FROM json_each(?1))";

constexpr std::string_view kGetSessionSql =
    "SELECT " MM_SESSION_COLUMNS " FROM sessions s WHERE s.id = ?1";

#undef MM_SESSION_COLUMNS

constexpr size_t kListSnippetChars = 160;

// mkdir -p with the bits 0o777 before the mask; the failing call's errno on failure.
Status create_dir_all(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    if (dir.has_parent_path() && dir.parent_path() != dir) {
      if (auto st = create_dir_all(dir.parent_path()); !st) return st;
    }
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
    err = errno;
  }
  struct stat sb;
  if (::stat(dir.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) return {};
  return fail(platform::os_error_numbered(err));
}

std::optional<std::string> trimmed_or_null(std::string_view s) {
  std::string_view t = utf8::trim(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

Result<std::filesystem::path> db_path(platform::AppHandle& app) {
  auto dir = app.config_dir();
  if (!dir) return fail(dir.error());
  return *dir / "library.db";
}

Result<sql::Db> open(platform::AppHandle& app) {
  auto path = db_path(app);
  if (!path) return fail(path.error());
  if (auto st = create_dir_all(path->parent_path()); !st) return fail(st.error());

  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
              SQLITE_OPEN_EXRESCODE;
  int rc = sqlite3_open_v2(path->c_str(), &raw, flags, nullptr);
  sql::Db db(raw);  // closed again on every failure below
  if (rc != SQLITE_OK) {
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    if ((rc & 0xff) == SQLITE_CANTOPEN) return fail(fmt::format("{}: {}", msg, path->string()));
    return fail(msg);
  }
  sqlite3_extended_result_codes(raw, 1);
  if (sqlite3_busy_timeout(raw, 5000) != SQLITE_OK) return fail(db.errmsg());
  if (auto st = db.exec_batch(kSchema); !st) return fail(st.error());
  bool upgrade = false;
  {
    auto fts = db.prepare("SELECT sql FROM sqlite_master WHERE name = 'lines_fts'");
    if (!fts) return fail(fts.error());
    auto row = fts->step();
    if (!row) return fail(row.error());
    auto sql_text = *row ? fts->text_or_null(0) : Result<std::optional<std::string>>();
    if (!sql_text) return fail(sql_text.error());
    upgrade = *sql_text && (*sql_text)->find("prefix=") == std::string::npos;
  }
  if (upgrade) {
    if (auto st = db.exec_batch(kPrefixIndexUpgrade); !st) {
      (void)db.exec_batch("ROLLBACK;");
      return fail(st.error());
    }
  }
  return db;
}

int64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns < 0) return 0;
  return (ns / 1'000'000'000) * 1000 + (ns % 1'000'000'000) / 1'000'000;
}

namespace detail {

Result<std::shared_ptr<Library>> registered(platform::AppHandle& app) {
  auto lib = app.try_state<Library>();
  if (!lib) return fail("state not managed for field `library`: the library is not registered");
  return lib;
}

Status ensure_open(platform::AppHandle& app, Library& lib) {
  if (lib.conn) return {};
  auto db = open(app);
  if (!db) return fail(db.error());
  lib.conn.emplace(std::move(*db));
  return {};
}

}  // namespace detail

void delete_older_than_at(platform::AppHandle& app, uint32_t days, int64_t now) {
  const int64_t cutoff = now - static_cast<int64_t>(days) * 86'400'000;
  (void)with_connection(app, [&](const sql::Db& db) -> Status {
    auto st = db.prepare("DELETE FROM sessions WHERE created_at < ?1");
    if (!st) return fail(st.error());
    if (auto r = st->bind(1, cutoff).run(); !r) return r;
    auto orphans =
        db.prepare("DELETE FROM lines WHERE session_id NOT IN (SELECT id FROM sessions)");
    if (!orphans) return fail(orphans.error());
    return orphans->run();
  });
}

void delete_older_than(platform::AppHandle& app, uint32_t days) {
  delete_older_than_at(app, days, now_ms());
}

void apply_retention(platform::AppHandle& app, std::optional<uint32_t> auto_delete_days) {
  if (auto_delete_days && *auto_delete_days != 0) delete_older_than(app, *auto_delete_days);
}

void close(platform::AppHandle& app) {
  auto lib = app.try_state<Library>();
  if (!lib) return;
  std::lock_guard lk(lib->mu);
  lib->conn.reset();
}

ojson to_json(const SessionMeta& m) {
  ojson j = ojson::object();
  j["id"] = m.id;
  j["kind"] = m.kind;
  j["title"] = m.title ? ojson(*m.title) : ojson(nullptr);
  j["source"] = m.source ? ojson(*m.source) : ojson(nullptr);
  j["createdAt"] = m.created_at;
  j["durationMs"] = m.duration_ms ? ojson(*m.duration_ms) : ojson(nullptr);
  j["words"] = m.words ? ojson(*m.words) : ojson(nullptr);
  j["hasSummary"] = m.has_summary;
  j["translated"] = m.translated;
  j["tags"] = m.tags ? ojson(*m.tags) : ojson(nullptr);
  j["snippet"] = m.snippet ? ojson(*m.snippet) : ojson(nullptr);
  j["lineId"] = m.line_id ? ojson(*m.line_id) : ojson(nullptr);
  return j;
}

ojson to_json(const SessionLine& l) {
  ojson j = ojson::object();
  j["id"] = l.id;
  j["at"] = l.at ? ojson(*l.at) : ojson(nullptr);
  j["speaker"] = l.speaker ? ojson(*l.speaker) : ojson(nullptr);
  j["text"] = l.text;
  j["translation"] = l.translation ? ojson(*l.translation) : ojson(nullptr);
  return j;
}

ojson to_json(const SessionDetail& d) {
  ojson j = to_json(d.meta);
  j["summary"] = d.summary ? ojson(*d.summary) : ojson(nullptr);
  ojson lines = ojson::array();
  for (const auto& l : d.lines) lines.push_back(to_json(l));
  j["lines"] = std::move(lines);
  return j;
}

Result<SessionMeta> meta_from_row(const sql::Stmt& st) {
  SessionMeta m;
#define MM_READ(expr, dst)            \
  do {                                \
    auto v_ = (expr);                 \
    if (!v_) return fail(v_.error()); \
    dst = std::move(*v_);             \
  } while (0)
  MM_READ(st.integer(0), m.id);
  MM_READ(st.text(1), m.kind);
  MM_READ(st.text_or_null(2), m.title);
  MM_READ(st.text_or_null(3), m.source);
  MM_READ(st.integer(4), m.created_at);
  MM_READ(st.integer_or_null(5), m.duration_ms);
  MM_READ(st.integer_or_null(6), m.words);
  std::optional<std::string> summary;
  MM_READ(st.text_or_null(7), summary);
  m.has_summary = summary.has_value();
  MM_READ(st.text_or_null(8), m.tags);
  int64_t translated = 0;
  MM_READ(st.integer(9), translated);
  m.translated = translated != 0;
  return m;
}

std::vector<std::string> search_terms(std::string_view query) {
  std::vector<std::string> terms;
  std::u32string term;
  auto flush = [&] {
    if (!term.empty()) terms.push_back(utf8::encode(term));
    term.clear();
  };
  for (char32_t c : utf8::decode(query)) {
    // A NUL would end the phrase inside the full-text parser ("unterminated string"); the
    // tokenizer separates at control characters anyway, so they split terms like white space.
    if (utf8::is_white_space(c) || c < 0x20) {
      flush();
    } else if (c != U'"') {
      term += c;
    }
  }
  flush();
  // A phrase that must match twice matches once: repeats before the last (prefix) term are
  // dropped, which keeps the result and spares the index and the excerpt the work.
  std::vector<std::string> out;
  for (size_t i = 0; i < terms.size(); ++i) {
    bool last = i + 1 == terms.size();
    if (!last && std::find(out.begin(), out.end(), terms[i]) != out.end()) continue;
    out.push_back(std::move(terms[i]));
  }
  return out;
}

namespace {

// The MATCH text of `terms`: quoted phrases, the last one a prefix when `prefix_last`.
std::string phrases(std::span<const std::string> terms, bool prefix_last) {
  std::string out;
  for (size_t i = 0; i < terms.size(); ++i) {
    if (i) out += ' ';
    out += '"';
    out += terms[i];
    out += '"';
  }
  if (prefix_last) out += '*';
  return out;
}

}  // namespace

std::optional<std::string> match_text(std::string_view query) {
  auto terms = search_terms(query);
  if (terms.empty()) return std::nullopt;
  return phrases(terms, true);
}

Result<int64_t> library_start_session(platform::AppHandle& app, const std::string& kind,
                                      const std::optional<std::string>& source) {
  const int64_t created = now_ms();
  return with_connection(app, [&](const sql::Db& db) -> Result<int64_t> {
    auto st = db.prepare("INSERT INTO sessions(kind, source, created_at) VALUES (?1, ?2, ?3)");
    if (!st) return fail(st.error());
    if (auto r = st->bind(1, std::string_view(kind)).bind(2, source).bind(3, created).run(); !r)
      return fail(r.error());
    return db.last_insert_rowid();
  });
}

Result<int64_t> library_add_line(platform::AppHandle& app, int64_t session,
                                 std::optional<int64_t> at, std::optional<int64_t> speaker,
                                 const std::string& text) {
  return with_connection(app, [&](const sql::Db& db) -> Result<int64_t> {
    auto st =
        db.prepare("INSERT INTO lines(session_id, at, speaker, text) VALUES (?1, ?2, ?3, ?4)");
    if (!st) return fail(st.error());
    auto r =
        st->bind(1, session).bind(2, at).bind(3, speaker).bind(4, std::string_view(text)).run();
    if (!r) return fail(r.error());
    return db.last_insert_rowid();
  });
}

Result<bool> library_end_session(platform::AppHandle& app, int64_t session,
                                 std::optional<int64_t> duration_ms, std::optional<int64_t> words) {
  return with_connection(app, [&](const sql::Db& db) -> Result<bool> {
    int64_t count = 0;
    {
      auto st = db.prepare("SELECT COUNT(*) FROM lines WHERE session_id = ?1");
      if (!st) return fail(st.error());
      auto row = st->bind(1, session).step();
      if (!row) return fail(row.error());
      if (!*row) return fail("Query returned no rows");
      auto n = st->integer(0);
      if (!n) return fail(n.error());
      count = *n;
    }
    if (count != 0) {
      auto st = db.prepare("UPDATE sessions SET duration_ms = ?2, words = ?3 WHERE id = ?1");
      if (!st) return fail(st.error());
      if (auto r = st->bind(1, session).bind(2, duration_ms).bind(3, words).run(); !r)
        return fail(r.error());
      return true;
    }
    auto st = db.prepare("DELETE FROM sessions WHERE id = ?1");
    if (!st) return fail(st.error());
    if (auto r = st->bind(1, session).run(); !r) return fail(r.error());
    return false;
  });
}

namespace {

// One UPDATE / DELETE with an id and at most one value; the changed-row count is not looked at.
template <class V>
Status run_update(platform::AppHandle& app, std::string_view sql, int64_t id, const V& value) {
  return with_connection(app, [&](const sql::Db& db) -> Status {
    auto st = db.prepare(sql);
    if (!st) return fail(st.error());
    st->bind(1, id);
    if constexpr (std::is_same_v<V, std::string>) {
      st->bind(2, std::string_view(value));
    } else {
      st->bind(2, value);
    }
    return st->run();
  });
}

}  // namespace

Status library_rename(platform::AppHandle& app, int64_t session, std::string_view title) {
  return run_update(app, "UPDATE sessions SET title = ?2 WHERE id = ?1", session,
                    trimmed_or_null(title));
}

Status library_set_tags(platform::AppHandle& app, int64_t session, std::string_view tags) {
  return run_update(app, "UPDATE sessions SET tags = ?2 WHERE id = ?1", session,
                    trimmed_or_null(tags));
}

Status library_set_summary(platform::AppHandle& app, int64_t session, const std::string& summary) {
  return run_update(app, "UPDATE sessions SET summary = ?2 WHERE id = ?1", session, summary);
}

Status library_set_speaker(platform::AppHandle& app, int64_t line, std::optional<int64_t> speaker) {
  return run_update(app, "UPDATE lines SET speaker = ?2 WHERE id = ?1", line, speaker);
}

Status library_set_translation(platform::AppHandle& app, int64_t line, const std::string& text) {
  return run_update(app, "UPDATE lines SET translation = ?2 WHERE id = ?1", line, text);
}

Status library_delete(platform::AppHandle& app, int64_t session) {
  return with_connection(app, [&](const sql::Db& db) -> Status {
    {
      auto st = db.prepare("DELETE FROM sessions WHERE id = ?1");
      if (!st) return fail(st.error());
      if (auto r = st->bind(1, session).run(); !r) return r;
    }
    // The cascade has normally removed the lines already; this catches any left behind.
    auto st = db.prepare("DELETE FROM lines WHERE session_id = ?1");
    if (!st) return fail(st.error());
    return st->bind(1, session).run();
  });
}

Result<std::vector<SessionMeta>> library_list(platform::AppHandle& app) {
  return with_connection(app, [&](const sql::Db& db) -> Result<std::vector<SessionMeta>> {
    auto st = db.prepare(kListSql);
    if (!st) return fail(st.error());
    std::vector<SessionMeta> out;
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      auto m = meta_from_row(*st);
      if (!m) return fail(m.error());
      auto first = st->text_or_null(10);
      if (!first) return fail(first.error());
      if (*first) m->snippet = std::string(utf8::take_chars(**first, kListSnippetChars));
      out.push_back(std::move(*m));
    }
    return out;
  });
}

namespace {

// FTS5's snippet() costs grow with the square of a line's hits and steeply with the number of
// phrases; one hostile line (a word repeated 30,000 times) or query (thousands of terms) would
// hold the main thread for seconds. So an excerpt is asked of snippet() only for a line that is
// cheap for it, highlighting at most the first few phrases, and only while the search is within
// its time budget; any other line gets a plain excerpt made here in time linear in its length.
constexpr size_t kSnippetPhrases = 8;
constexpr size_t kSnippetHits = 48;
constexpr size_t kSnippetBytes = 16 * 1024;
constexpr std::chrono::milliseconds kSnippetBudget{20};
constexpr size_t kExcerptWords = 12;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_folded(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         static_cast<unsigned char>(c) >= 0x80;
}

// The first index token of each term, folded the way the index folds ASCII.
std::vector<std::string> first_tokens(std::span<const std::string> terms) {
  std::vector<std::string> out;
  for (const auto& t : terms) {
    size_t b = 0;
    while (b < t.size() && !ascii_word_char(t[b])) ++b;
    size_t e = b;
    while (e < t.size() && ascii_word_char(t[e])) ++e;
    if (e > b) out.push_back(ascii_folded(std::string_view(t).substr(b, e - b)));
  }
  return out;
}

// Occurrences of the tokens in the folded text, counted up to `cap` (an upper bound of the
// line's hits, as every hit holds its token).
size_t hits_up_to(std::string_view folded, std::span<const std::string> tokens, size_t cap) {
  size_t n = 0;
  for (const auto& tok : tokens) {
    for (size_t at = folded.find(tok); at != std::string_view::npos;
         at = folded.find(tok, at + tok.size())) {
      if (++n > cap) return n;
    }
  }
  return n;
}

// A plain excerpt of at most `kExcerptWords` words from the first one holding a token, words
// holding one in brackets, "…" where the text was cut; none when no word holds a token.
std::optional<std::string> plain_excerpt(std::string_view text,
                                         std::span<const std::string> tokens) {
  std::vector<std::string_view> words;
  for (size_t i = 0; i < text.size();) {
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
      ++i;
    size_t b = i;
    while (i < text.size() &&
           !(text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
      ++i;
    if (i > b) words.push_back(text.substr(b, i - b));
  }
  auto holds = [&](std::string_view w) {
    std::string f = ascii_folded(w);
    for (const auto& tok : tokens)
      if (f.find(tok) != std::string::npos) return true;
    return false;
  };
  size_t hit = 0;
  while (hit < words.size() && !holds(words[hit])) ++hit;
  if (hit == words.size()) return std::nullopt;
  size_t first = hit >= 2 ? hit - 2 : 0;
  size_t end = std::min(words.size(), first + kExcerptWords);
  std::string out = first > 0 ? "\u2026" : "";
  for (size_t i = first; i < end; ++i) {
    if (i > first) out += ' ';
    if (holds(words[i])) {
      out += '[';
      out += words[i];
      out += ']';
    } else {
      out += words[i];
    }
  }
  if (end < words.size()) out += "\u2026";
  return out;
}

// Stops a statement of the connection once the deadline has passed; the statement then fails
// with SQLite's "interrupted" and `fired` tells that apart from a real failure.
class DeadlineGuard {
 public:
  DeadlineGuard(const sql::Db& db, std::chrono::steady_clock::time_point deadline)
      : db_(db.get()), deadline_(deadline) {
    sqlite3_progress_handler(db_, kEveryOps, &DeadlineGuard::check, this);
  }
  ~DeadlineGuard() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }
  DeadlineGuard(const DeadlineGuard&) = delete;
  DeadlineGuard& operator=(const DeadlineGuard&) = delete;
  bool fired() const { return fired_; }

 private:
  static constexpr int kEveryOps = 200;
  static int check(void* self) {
    auto* g = static_cast<DeadlineGuard*>(self);
    if (std::chrono::steady_clock::now() >= g->deadline_) g->fired_ = true;
    return g->fired_ ? 1 : 0;
  }
  sqlite3* db_;
  std::chrono::steady_clock::time_point deadline_;
  bool fired_ = false;
};

// One answered line on its way to an excerpt.
struct ExcerptLine {
  int64_t id = 0;
  bool found = false;  // the line still exists
  std::string text;
  std::string translation;
  bool cheap = false;  // snippet() may be asked for it
  std::optional<std::optional<std::string>> snippet;
};

// The excerpts of the lines `ids` for the search `terms`, in the same order; none for a line
// that is gone. snippet() serves the lines that are cheap for it, in one pass, while the
// search is within its budget; every other line gets the plain excerpt.
Result<std::vector<std::optional<std::string>>> line_excerpts(
    const sql::Db& db, std::span<const int64_t> ids, std::span<const std::string> terms,
    std::chrono::steady_clock::time_point deadline) {
  const bool few_phrases = terms.size() <= kSnippetPhrases;
  std::span<const std::string> shown = terms.first(std::min(terms.size(), kSnippetPhrases));
  const auto tokens = first_tokens(shown);

  auto id_list = [](const auto& list) {
    std::string out = "[";
    for (int64_t id : list) {
      if (out.size() > 1) out += ',';
      out += fmt::to_string(id);
    }
    return out + "]";
  };
  std::vector<ExcerptLine> lines(ids.size());
  std::unordered_map<int64_t, size_t> index;
  for (size_t i = 0; i < ids.size(); ++i) {
    lines[i].id = ids[i];
    index.emplace(ids[i], i);
  }
  {
    auto st = db.prepare(kLineTextsSql);
    if (!st) return fail(st.error());
    st->bind(1, std::string_view(id_list(ids)));
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      int64_t id = 0;
      MM_READ(st->integer(0), id);
      auto it = index.find(id);
      if (it == index.end()) continue;
      ExcerptLine& l = lines[it->second];
      l.found = true;
      MM_READ(st->text(1), l.text);
      MM_READ(st->text(2), l.translation);
      l.cheap = l.text.size() + l.translation.size() <= kSnippetBytes &&
                hits_up_to(ascii_folded(l.text), tokens, kSnippetHits) +
                        hits_up_to(ascii_folded(l.translation), tokens, kSnippetHits) <=
                    kSnippetHits;
    }
  }

  std::vector<int64_t> wanted;
  for (const auto& l : lines)
    if (l.cheap) wanted.push_back(l.id);
  const auto [lo, hi] = std::minmax_element(wanted.begin(), wanted.end());
  if (!wanted.empty() && std::chrono::steady_clock::now() < deadline) {
    // The lines match every phrase, so they match the first few as well.
    const std::string match = phrases(shown, few_phrases);
    auto st = db.prepare(kSnippetsSql);
    if (!st) return fail(st.error());
    st->bind(1, std::string_view(match))
        .bind(2, *lo)
        .bind(3, *hi)
        .bind(4, std::string_view(id_list(wanted)));
    DeadlineGuard guard(db, deadline);
    for (;;) {
      auto row = st->step();
      if (!row) {
        if (guard.fired()) break;  // out of time: the rest get plain excerpts
        return fail(row.error());
      }
      if (!*row) break;
      int64_t id = 0;
      MM_READ(st->integer(0), id);
      std::optional<std::string> snip;
      MM_READ(st->text_or_null(1), snip);
      if (auto it = index.find(id); it != index.end()) lines[it->second].snippet = std::move(snip);
    }
  }

  std::vector<std::optional<std::string>> out;
  out.reserve(lines.size());
  for (auto& l : lines) {
    if (!l.found) {
      out.emplace_back();
    } else if (l.snippet) {
      out.push_back(std::move(*l.snippet));
    } else if (auto e = plain_excerpt(l.text, tokens)) {
      out.push_back(std::move(e));
    } else {
      out.push_back(plain_excerpt(l.translation, tokens));
    }
  }
  return out;
}

}  // namespace

namespace {

// The index's own cost is bounded too. Every phrase adds a posting list to walk, and a phrase of
// several tokens ("a.b.c", one term) compares positions on every line holding them all: a page
// of such text holds the main thread for seconds. A query uses at most `kMaxSearchTerms` terms
// and each term its first `kMaxPhraseTokens` tokens; what is left out only widens the result (the
// query's last term stays a prefix wherever it is kept). Of a longer query, the rarest terms among
// its first `kMaxWeighedTerms` are kept: walking the posting lists of words on nearly every line
// costs the most and narrows the result the least (16 of the commonest words: about 60 ms on a
// million lines, 16 rare ones: a few).
constexpr size_t kMaxSearchTerms = 16;
constexpr size_t kMaxPhraseTokens = 3;
constexpr size_t kMaxWeighedTerms = 64;

// How common a token is, from a bounded look at the index: the lines holding it, counted up to
// `kWeighLines`, and the span of ids those lines cover (a common word's first lines lie close
// together). Only plain ASCII words are looked up, as they are one index token each whatever
// the tokenizer: a phrase would walk its posting lists until it found enough lines.
constexpr std::string_view kWeighSql =
    "SELECT count(*), coalesce(max(rowid) - min(rowid), 0) FROM"
    " (SELECT rowid FROM lines_fts WHERE lines_fts MATCH ?1 LIMIT ?2)";
constexpr int64_t kWeighLines = 256;

// Orders terms rarest first: looked up and on fewer than `kWeighLines` lines (fewest first),
// then not looked up, then looked up and common (the widest span first).
struct Weight {
  int kind = 1;  // 0 rare, 1 not looked up, 2 common
  int64_t key = 0;
  auto operator<=>(const Weight&) const = default;
};

Result<Weight> weigh_token(sql::Stmt& st, std::string_view token, bool prefix) {
  auto row = st.reset()
                 .bind(1, std::string_view(fmt::format("\"{}\"{}", token, prefix ? "*" : "")))
                 .bind(2, kWeighLines)
                 .step();
  if (!row) return fail(row.error());
  int64_t lines = 0, span = 0;
  if (*row) {
    if (auto n = st.integer(0)) lines = *n;
    if (auto n = st.integer(1)) span = *n;
  }
  if (lines < kWeighLines) return Weight{0, lines};
  return Weight{2, -span};
}

// The terms a search of `terms` (more than `kMaxSearchTerms`) uses: the rarest, in the query's
// order. The query's last term is a prefix (the word being typed), so it is weighed as one: as a
// whole word an unfinished one is on no line and would always seem the rarest.
struct KeptTerms {
  std::vector<std::string> terms;
  bool prefix_last = false;  // the query's last term is among them, and so last
};

Result<KeptTerms> rarest_terms(const sql::Db& db, std::vector<std::string> terms) {
  const bool last_weighed = terms.size() <= kMaxWeighedTerms;
  if (!last_weighed) terms.resize(kMaxWeighedTerms);
  auto st = db.prepare(kWeighSql);
  if (!st) return fail(st.error());
  std::unordered_map<std::string, Weight> seen;
  std::vector<std::pair<Weight, size_t>> order;
  for (size_t i = 0; i < terms.size(); ++i) {
    std::optional<Weight> term_weight;
    const std::string& t = terms[i];
    for (size_t b = 0; b < t.size();) {
      while (b < t.size() && !ascii_word_char(t[b])) ++b;
      size_t e = b;
      bool ascii = true;
      for (; e < t.size() && ascii_word_char(t[e]); ++e)
        ascii = ascii && static_cast<unsigned char>(t[e]) < 0x80;
      if (e == b) break;
      std::string token = ascii_folded(std::string_view(t).substr(b, e - b));
      b = e;
      const bool prefix =
          last_weighed && i + 1 == terms.size() &&
          std::all_of(t.begin() + b, t.end(), [](char c) { return !ascii_word_char(c); });
      Weight w;
      if (ascii) {
        std::string key = prefix ? token + '*' : token;
        if (auto it = seen.find(key); it != seen.end()) {
          w = it->second;
        } else {
          auto got = weigh_token(*st, token, prefix);
          if (!got) return fail(got.error());
          w = seen[key] = *got;
        }
      }
      // A phrase is on no more lines than its rarest token.
      if (!term_weight || w < *term_weight) term_weight = w;
    }
    order.emplace_back(term_weight.value_or(Weight{0, 0}), i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  order.resize(std::min(order.size(), kMaxSearchTerms));
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  KeptTerms out;
  out.prefix_last = last_weighed && order.back().second + 1 == terms.size();
  for (const auto& [w, i] : order) out.terms.push_back(std::move(terms[i]));
  return out;
}

std::string first_tokens_of_term(const std::string& term) {
  size_t runs = 0;
  for (size_t i = 0; i < term.size();) {
    while (i < term.size() && !ascii_word_char(term[i])) ++i;
    if (i == term.size()) break;
    if (++runs > kMaxPhraseTokens) return term.substr(0, i);
    while (i < term.size() && ascii_word_char(term[i])) ++i;
  }
  return term;
}

}  // namespace

Result<std::vector<SessionMeta>> library_search(platform::AppHandle& app, std::string_view query) {
  auto terms = search_terms(query);
  if (terms.empty()) return library_list(app);
  const bool all_terms = terms.size() <= kMaxSearchTerms;
  for (auto& t : terms) t = first_tokens_of_term(t);
  return with_connection(app, [&](const sql::Db& db) -> Result<std::vector<SessionMeta>> {
    bool prefix_last = true;
    if (!all_terms) {
      auto kept = rarest_terms(db, std::move(terms));
      if (!kept) return fail(kept.error());
      terms = std::move(kept->terms);
      prefix_last = kept->prefix_last;
    }
    const std::string match = phrases(terms, prefix_last);
    auto st = db.prepare(kSearchSql);
    if (!st) return fail(st.error());
    st->bind(1, std::string_view(match));
    std::vector<SessionMeta> out;
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      auto m = meta_from_row(*st);
      if (!m) return fail(m.error());
      auto lid = st->integer_or_null(11);
      if (!lid) return fail(lid.error());
      m->line_id = *lid;
      out.push_back(std::move(*m));
    }
    const auto deadline = std::chrono::steady_clock::now() + kSnippetBudget;
    std::vector<int64_t> ids;
    for (const auto& m : out)
      if (m.line_id) ids.push_back(*m.line_id);
    auto excerpts = line_excerpts(db, ids, terms, deadline);
    if (!excerpts) return fail(excerpts.error());
    size_t next = 0;
    for (auto& m : out)
      if (m.line_id) m.snippet = std::move((*excerpts)[next++]);
    return out;
  });
}

Result<SessionDetail> library_get(platform::AppHandle& app, int64_t session) {
  return with_connection(app, [&](const sql::Db& db) -> Result<SessionDetail> {
    SessionDetail d;
    {
      auto st = db.prepare(kGetSessionSql);
      if (!st) return fail(st.error());
      auto row = st->bind(1, session).step();
      if (!row) return fail(row.error());
      if (!*row) return fail("Query returned no rows");
      auto m = meta_from_row(*st);
      if (!m) return fail(m.error());
      d.meta = std::move(*m);
      auto summary = st->text_or_null(7);
      if (!summary) return fail(summary.error());
      d.summary = std::move(*summary);
    }
    auto st = db.prepare(
        "SELECT id, at, speaker, text, translation FROM lines WHERE session_id = ?1 ORDER BY id");
    if (!st) return fail(st.error());
    st->bind(1, session);
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      SessionLine l;
      MM_READ(st->integer(0), l.id);
      MM_READ(st->integer_or_null(1), l.at);
      MM_READ(st->integer_or_null(2), l.speaker);
      MM_READ(st->text(3), l.text);
      MM_READ(st->text_or_null(4), l.translation);
      d.lines.push_back(std::move(l));
    }
    return d;
  });
}

#undef MM_READ

// ---- command table ----

namespace {

using dispatch::Ctx;
using dispatch::Reply;
namespace args = dispatch::args;

#define MM_ARG(var, expr) \
  auto var = (expr);      \
  if (!var) return fail(var.error())

ojson to_json_array(const std::vector<SessionMeta>& v) {
  ojson a = ojson::array();
  for (const auto& m : v) a.push_back(to_json(m));
  return a;
}

Reply cmd_start_session(Ctx& c) {
  MM_ARG(kind, args::text(c, "kind"));
  MM_ARG(source, args::text_or_null(c, "source"));
  MM_ARG(id, library_start_session(c.app, *kind, *source));
  return ojson(*id);
}

Reply cmd_add_line(Ctx& c) {
  MM_ARG(session, args::integer(c, "session"));
  MM_ARG(at, args::integer_or_null(c, "at"));
  MM_ARG(speaker, args::integer_or_null(c, "speaker"));
  MM_ARG(text, args::text(c, "text"));
  MM_ARG(id, library_add_line(c.app, *session, *at, *speaker, *text));
  return ojson(*id);
}

Reply cmd_end_session(Ctx& c) {
  MM_ARG(session, args::integer(c, "session"));
  MM_ARG(duration, args::integer_or_null(c, "durationMs"));
  MM_ARG(words, args::integer_or_null(c, "words"));
  MM_ARG(kept, library_end_session(c.app, *session, *duration, *words));
  return ojson(*kept);
}

Reply cmd_list(Ctx& c) {
  MM_ARG(list, library_list(c.app));
  return to_json_array(*list);
}

Reply cmd_search(Ctx& c) {
  MM_ARG(query, args::text(c, "query"));
  MM_ARG(list, library_search(c.app, *query));
  return to_json_array(*list);
}

Reply cmd_get(Ctx& c) {
  MM_ARG(session, args::integer(c, "session"));
  MM_ARG(detail, library_get(c.app, *session));
  return to_json(*detail);
}

Reply cmd_rename(Ctx& c) {
  MM_ARG(session, args::integer(c, "session"));
  MM_ARG(title, args::text(c, "title"));
  MM_ARG(done, library_rename(c.app, *session, *title));
  return ojson(nullptr);
}

Reply cmd_set_tags(Ctx& c) {
  MM_ARG(session, args::integer(c, "session"));
  MM_ARG(tags, args::text(c, "tags"));
  MM_ARG(done, library_set_tags(c.app, *session, *tags));
  return ojson(nullptr);
}

Reply cmd_set_summary(Ctx& c) {
  MM_ARG(session, args::integer(c, "session"));
  MM_ARG(summary, args::text(c, "summary"));
  MM_ARG(done, library_set_summary(c.app, *session, *summary));
  return ojson(nullptr);
}

Reply cmd_set_speaker(Ctx& c) {
  MM_ARG(line, args::integer(c, "line"));
  MM_ARG(speaker, args::integer_or_null(c, "speaker"));
  MM_ARG(done, library_set_speaker(c.app, *line, *speaker));
  return ojson(nullptr);
}

Reply cmd_set_translation(Ctx& c) {
  MM_ARG(line, args::integer(c, "line"));
  MM_ARG(text, args::text(c, "text"));
  MM_ARG(done, library_set_translation(c.app, *line, *text));
  return ojson(nullptr);
}

Reply cmd_delete(Ctx& c) {
  MM_ARG(session, args::integer(c, "session"));
  MM_ARG(done, library_delete(c.app, *session));
  return ojson(nullptr);
}

#undef MM_ARG

using dispatch::Needs;
using dispatch::Runs;

constexpr dispatch::Command kCommands[] = {
    {"library_start_session", Runs::Main, Needs::Library, cmd_start_session},
    {"library_add_line", Runs::Main, Needs::Library, cmd_add_line},
    {"library_end_session", Runs::Main, Needs::Library, cmd_end_session},
    {"library_list", Runs::Main, Needs::Library, cmd_list},
    {"library_search", Runs::Main, Needs::Library, cmd_search},
    {"library_get", Runs::Main, Needs::Library, cmd_get},
    {"library_rename", Runs::Main, Needs::Library, cmd_rename},
    {"library_set_tags", Runs::Main, Needs::Library, cmd_set_tags},
    {"library_set_summary", Runs::Main, Needs::Library, cmd_set_summary},
    {"library_set_speaker", Runs::Main, Needs::Library, cmd_set_speaker},
    {"library_set_translation", Runs::Main, Needs::Library, cmd_set_translation},
    {"library_delete", Runs::Main, Needs::Library, cmd_delete},
};

}  // namespace

std::span<const dispatch::Command> commands() { return kCommands; }

}  // namespace library
