// Library read paths at scale: "library_search" and "library_list" through the dispatcher on a
// library of 10,000 sessions and 1,000,000 lines of generated speech-like text, plus one session
// of hostile lines (a word repeated 30,000 times, the whole vocabulary repeated, a page of one
// token) searched with hostile queries of up to 1 KB. Goal: p99 under 50 ms for every query.
//
// The database is generated once into $MM_BENCH_DIR (default: the system temporary folder) and
// reused by later runs. Each benchmark reports the median and 95th percentile of its calls and
// the size of the database files.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "app_core/dispatch.hpp"
#include "app_core/library.hpp"
#include "platform/recording_app.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kSessions = 10'000;
constexpr int kLinesPerSession = 100;

// Everyday spoken English, roughly by frequency; the generator draws from it with a Zipf law,
// so a few words are everywhere and most are rare, as in real transcripts.
constexpr const char* kWords[] = {
    "the",          "i",
    "you",          "and",
    "to",           "a",
    "it",           "that",
    "of",           "is",
    "we",           "in",
    "so",           "this",
    "know",         "yeah",
    "like",         "have",
    "what",         "just",
    "be",           "on",
    "for",          "they",
    "not",          "do",
    "was",          "think",
    "but",          "with",
    "can",          "right",
    "are",          "there",
    "okay",         "if",
    "about",        "get",
    "one",          "all",
    "going",        "really",
    "at",           "me",
    "my",           "out",
    "or",           "people",
    "go",           "would",
    "he",           "she",
    "them",         "more",
    "time",         "some",
    "because",      "then",
    "want",         "well",
    "here",         "see",
    "need",         "mean",
    "how",          "good",
    "now",          "make",
    "from",         "work",
    "an",           "when",
    "also",         "which",
    "said",         "thing",
    "things",       "actually",
    "data",         "team",
    "year",         "where",
    "back",         "could",
    "should",       "much",
    "way",          "look",
    "let",          "any",
    "new",          "first",
    "other",        "different",
    "next",         "week",
    "point",        "question",
    "project",      "meeting",
    "problem",      "start",
    "call",         "idea",
    "sure",         "talk",
    "system",       "model",
    "little",       "lot",
    "part",         "kind",
    "maybe",        "today",
    "into",         "over",
    "down",         "after",
    "before",       "customer",
    "product",      "design",
    "budget",       "plan",
    "review",       "release",
    "feature",      "issue",
    "test",         "build",
    "change",       "number",
    "report",       "market",
    "sales",        "price",
    "cost",         "money",
    "company",      "business",
    "school",       "student",
    "teacher",      "class",
    "lesson",       "study",
    "research",     "paper",
    "result",       "experiment",
    "theory",       "science",
    "history",      "story",
    "book",         "chapter",
    "page",         "word",
    "language",     "english",
    "spanish",      "french",
    "german",       "music",
    "song",         "movie",
    "game",         "player",
    "coach",        "season",
    "health",       "doctor",
    "patient",      "hospital",
    "medicine",     "family",
    "friend",       "mother",
    "father",       "child",
    "house",        "home",
    "city",         "country",
    "world",        "water",
    "food",         "coffee",
    "lunch",        "dinner",
    "morning",      "evening",
    "night",        "weekend",
    "holiday",      "travel",
    "flight",       "hotel",
    "weather",      "rain",
    "summer",       "winter",
    "computer",     "phone",
    "email",        "message",
    "website",      "server",
    "database",     "network",
    "security",     "password",
    "update",       "version",
    "software",     "hardware",
    "screen",       "keyboard",
    "camera",       "audio",
    "video",        "microphone",
    "speaker",      "transcript",
    "summary",      "translation",
    "deadline",     "schedule",
    "calendar",     "office",
    "manager",      "engineer",
    "developer",    "designer",
    "analyst",      "contract",
    "client",       "partner",
    "investor",     "revenue",
    "growth",       "strategy",
    "quarter",      "forecast",
    "target",       "goal",
    "metric",       "dashboard",
    "feedback",     "survey",
    "interview",    "hiring",
    "training",     "onboarding",
    "support",      "ticket",
    "bug",          "fix",
    "deploy",       "launch",
    "roadmap",      "priority",
    "risk",         "decision",
    "agreement",    "proposal",
    "presentation", "slide",
    "document",     "spreadsheet",
    "chart",        "graph",
    "analysis",     "insight",
    "trend",        "pattern",
    "example",      "detail",
    "reason",       "answer",
    "solution",     "approach",
    "process",      "method",
    "framework",    "structure",
    "pipeline",     "infrastructure",
    "migration",    "integration",
    "performance",  "latency",
    "throughput",   "memory",
    "storage",      "backup",
    "recovery",     "incident",
    "outage",       "monitoring",
    "alert",        "logging",
    "compliance",   "regulation",
    "privacy",      "policy",
    "legal",        "finance",
    "accounting",   "invoice",
    "payment",      "refund",
    "discount",     "subscription",
    "pricing",      "marketing",
    "campaign",     "brand",
    "audience",     "content",
    "social",       "media",
    "article",      "newsletter",
    "podcast",      "episode",
    "guest",        "host",
    "conference",   "workshop",
    "seminar",      "lecture",
    "exam",         "homework",
    "grade",        "university",
    "professor",    "thesis",
    "library",      "museum",
    "garden",       "river",
    "mountain",     "ocean",
    "island",       "village",
    "street",       "bridge",
    "train",        "station",
    "airport",      "ticket",
    "passport",     "luggage",
    "restaurant",   "kitchen",
    "recipe",       "bread",
    "cheese",       "chocolate",
    "vegetable",    "fruit",
    "apple",        "orange",
    "banana",       "tomato",
    "potato",       "chicken",
    "fish",         "salad",
    "soup",         "dessert",
    "birthday",     "wedding",
    "party",        "gift",
    "surprise",     "celebration",
    "anniversary",  "vacation",
};
constexpr size_t kVocab = std::size(kWords);

struct Library {
  fs::path dir;
  std::unique_ptr<platform::RecordingApp> app;
  uint64_t bytes = 0;
};

std::string make_line(std::mt19937_64& rng, std::discrete_distribution<size_t>& zipf) {
  std::uniform_int_distribution<int> len(6, 22);
  int n = len(rng);
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += kWords[zipf(rng)];
  }
  s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  s += '.';
  return s;
}

std::string repeat_word(std::string_view word, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) (s += word) += ' ';
  return s;
}

Status generate(platform::AppHandle& app) {
  return library::with_connection(app, [](const library::sql::Db& db) -> Status {
    if (auto st = db.exec_batch("BEGIN;"); !st) return st;
    std::mt19937_64 rng(20240611);
    std::vector<double> weights(kVocab);
    for (size_t i = 0; i < kVocab; ++i) weights[i] = 1.0 / std::pow(double(i + 1), 1.07);
    std::discrete_distribution<size_t> zipf(weights.begin(), weights.end());
    const int64_t start = library::now_ms() - int64_t{400} * 86'400'000;
    for (int s = 0; s < kSessions; ++s) {
      auto ins = db.prepare(
          "INSERT INTO sessions(kind, source, created_at, duration_ms, words) "
          "VALUES (?1, ?2, ?3, ?4, ?5)");
      if (!ins) return fail(ins.error());
      const int64_t created = start + int64_t{s} * 3'400'000;
      ins->bind(1, std::string_view(s % 3 == 0 ? "file" : "listen"))
          .bind(2, std::string_view("Built-in Microphone"))
          .bind(3, created)
          .bind(4, int64_t{600'000})
          .bind(5, int64_t{1500});
      if (auto st = ins->run(); !st) return st;
      const int64_t session = db.last_insert_rowid();
      for (int l = 0; l < kLinesPerSession; ++l) {
        auto line =
            db.prepare("INSERT INTO lines(session_id, at, speaker, text) VALUES (?1, ?2, ?3, ?4)");
        if (!line) return fail(line.error());
        line->bind(1, session)
            .bind(2, created + l * 6000)
            .bind(3, int64_t{l % 2})
            .bind(4, std::string_view(make_line(rng, zipf)));
        if (auto st = line->run(); !st) return st;
      }
    }
    // The hostile session, newest of all so that its lines are answered.
    auto ins = db.prepare("INSERT INTO sessions(kind, created_at) VALUES ('file', ?1)");
    if (!ins) return fail(ins.error());
    if (auto st = ins->bind(1, start + int64_t{kSessions} * 3'400'000).run(); !st) return st;
    const int64_t hostile = db.last_insert_rowid();
    std::string vocab_repeated;
    for (int r = 0; r < 20; ++r)
      for (const char* w : kWords) (vocab_repeated += w) += ' ';
    std::string dotted;
    for (int i = 0; i < 2000; ++i) dotted += i ? ".the" : "the";
    for (const std::string& text :
         {repeat_word("budget", 30000), repeat_word("the", 100000), vocab_repeated, dotted}) {
      auto line = db.prepare("INSERT INTO lines(session_id, text) VALUES (?1, ?2)");
      if (!line) return fail(line.error());
      if (auto st = line->bind(1, hostile).bind(2, std::string_view(text)).run(); !st) return st;
    }
    return db.exec_batch("COMMIT; PRAGMA wal_checkpoint(TRUNCATE);");
  });
}

Library& library_fixture() {
  static Library lib = [] {
    Library l;
    const char* env = std::getenv("MM_BENCH_DIR");
    l.dir = fs::path(env ? env : fs::temp_directory_path().string()) / "murmurline-library-bench";
    l.app = std::make_unique<platform::RecordingApp>(l.dir);
    l.app->manage(std::make_shared<library::Library>());
    auto count =
        library::with_connection(*l.app, [](const library::sql::Db& db) -> Result<int64_t> {
          auto st = db.prepare("SELECT COUNT(*) FROM sessions");
          if (!st) return fail(st.error());
          if (auto r = st->step(); !r) return fail(r.error());
          return st->integer(0);
        });
    if (!count) {
      std::fprintf(stderr, "library: %s\n", count.error().c_str());
      std::exit(1);
    }
    if (*count != kSessions + 1) {
      library::close(*l.app);
      for (const char* f : {"library.db", "library.db-wal", "library.db-shm"})
        fs::remove(l.dir / f);
      std::fprintf(stderr, "generating %d sessions, %d lines in %s ...\n", kSessions,
                   kSessions * kLinesPerSession, l.dir.c_str());
      auto t0 = std::chrono::steady_clock::now();
      if (auto st = generate(*l.app); !st) {
        std::fprintf(stderr, "generate: %s\n", st.error().c_str());
        std::exit(1);
      }
      std::fprintf(stderr, "generated in %.1f s\n",
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    for (const char* f : {"library.db", "library.db-wal", "library.db-shm"}) {
      std::error_code ec;
      auto n = fs::file_size(l.dir / f, ec);
      if (!ec) l.bytes += n;
    }
    return l;
  }();
  return lib;
}

void run_command(benchmark::State& state, const char* name, json args) {
  Library& lib = library_fixture();
  const auto& d = dispatch::Dispatcher::instance();
  std::vector<double> ms;
  size_t answers = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::string out;
    d.invoke(*lib.app, name, args, [&](const dispatch::Reply& r) {
      if (!r) {
        state.SkipWithError(r.error().c_str());
        return;
      }
      answers = r->size();
      out = dump_compact(*r);  // what goes back to the page
    });
    benchmark::DoNotOptimize(out);
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, (ms.size() * 95) / 100)];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, (ms.size() * 99) / 100)];
  state.counters["max_ms"] = ms.back();
  state.counters["answers"] = static_cast<double>(answers);
  state.counters["db_MB"] = static_cast<double>(lib.bytes) / 1e6;
}

void BM_library_search_two_words(benchmark::State& state) {
  run_command(state, "library_search", {{"query", "budget meeting"}});
}
void BM_library_search_common_words(benchmark::State& state) {
  run_command(state, "library_search", {{"query", "think about"}});
}
void BM_library_search_prefix(benchmark::State& state) {
  run_command(state, "library_search", {{"query", "customer fe"}});
}
void BM_library_list(benchmark::State& state) {
  run_command(state, "library_list", json::object());
}

// Hostile queries, each at most 1 KB.
std::string up_to_1k(const std::vector<std::string>& words) {
  std::string q;
  for (const auto& w : words) {
    if (q.size() + w.size() + 1 > 1024) break;
    (q += w) += ' ';
  }
  return q;
}
void BM_library_search_one_letter(benchmark::State& state) {
  run_command(state, "library_search", {{"query", "t"}});
}
void BM_library_search_hostile_repeats(benchmark::State& state) {
  run_command(state, "library_search", {{"query", "budget"}});
}
void BM_library_search_1k_distinct_words(benchmark::State& state) {
  run_command(
      state, "library_search",
      {{"query", up_to_1k(std::vector<std::string>(std::begin(kWords), std::end(kWords)))}});
}
void BM_library_search_1k_same_word(benchmark::State& state) {
  run_command(state, "library_search", {{"query", up_to_1k(std::vector<std::string>(300, "the"))}});
}
void BM_library_search_1k_one_phrase(benchmark::State& state) {
  std::string dotted;
  for (int i = 0; i < 255; ++i) dotted += i ? ".the" : "the";
  run_command(state, "library_search", {{"query", dotted}});
}
void BM_library_search_1k_letters(benchmark::State& state) {
  std::vector<std::string> letters;
  for (int i = 0; i < 600; ++i) letters.emplace_back(1, static_cast<char>('a' + i % 26));
  run_command(state, "library_search", {{"query", up_to_1k(letters)}});
}

BENCHMARK(BM_library_search_one_letter)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_library_search_hostile_repeats)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_library_search_1k_distinct_words)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_library_search_1k_same_word)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_library_search_1k_one_phrase)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_library_search_1k_letters)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_library_search_two_words)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_library_search_common_words)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_library_search_prefix)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_library_list)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
