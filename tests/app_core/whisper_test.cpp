// whisper.cpp engine: engine choice, decoding settings, padding, word spans and the transcript
// JSON, against a real whisper.cpp run on a small model with random weights.
#include "app_core/whisper.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <ctime>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.hpp"
#include "platform/processors.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

const std::filesystem::path kModel = MM_BINARY_DIR "/test-models/ggml-small-random.bin";

// Records what each transcription handed to whisper.cpp while the test runs.
class Observed {
 public:
  Observed() {
    whisper::set_full_observer([this](const whisper::FullCall& c) {
      std::lock_guard lk(mu_);
      calls_.push_back(c);
    });
  }
  ~Observed() { whisper::set_full_observer(nullptr); }
  std::vector<whisper::FullCall> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<whisper::FullCall> calls_;
};

std::vector<float> tone(size_t n) {
  std::vector<float> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f);
  return s;
}

const whisper::Engine& engine() {
  static const whisper::Engine e = [] {
    auto r = whisper::Engine::load(kModel);
    if (!r) throw std::runtime_error(r.error());
    return *r;
  }();
  return e;
}

// Another process that keeps one core busy until the value is dropped.
class BusyProcess {
 public:
  BusyProcess() {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      (void)!::write(ready[1], "x", 1);
      std::atomic<unsigned long> spins{0};
      for (;;) spins.fetch_add(1, std::memory_order_relaxed);
    }
    ::close(ready[1]);
    // Under way once it has written (generous deadline for a loaded machine).
    pollfd pfd{ready[0], POLLIN, 0};
    char byte = 0;
    started_ = pid_ > 0 && ::poll(&pfd, 1, 60'000) == 1 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~BusyProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool started() const { return started_; }

 private:
  pid_t pid_ = -1;
  bool started_ = false;
};

// Threads of this process that keep a core busy each until the value is dropped.
class OwnSpinners {
 public:
  explicit OwnSpinners(int n) {
    for (int i = 0; i < n; ++i)
      threads_.emplace_back([this] {
        ++running_;
        while (!stop_.load()) {
        }
      });
    while (running_.load() < n) std::this_thread::yield();
  }
  ~OwnSpinners() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> running_{0};
  std::vector<std::thread> threads_;
};

// The machine's busy time and this process's own, in seconds, from the same sources as the
// measure under test but read by the test itself.
struct Reading {
  std::chrono::steady_clock::time_point at;
  double machine_s = 0;
  double own_s = 0;
};

Reading read_times() {
  Reading r;
  r.at = std::chrono::steady_clock::now();
  std::ifstream stat("/proc/stat");
  std::string line;
  std::getline(stat, line);
  r.machine_s = static_cast<double>(whisper::busy_ticks(line).value_or(0)) /
                static_cast<double>(::sysconf(_SC_CLK_TCK));
  timespec own{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own);
  r.own_s = static_cast<double>(own.tv_sec) + static_cast<double>(own.tv_nsec) * 1e-9;
  return r;
}

// The first `n` processors of the ones this process may use.
cpu_set_t first_processors(int n) {
  cpu_set_t allowed, mask;
  CPU_ZERO(&allowed);
  CPU_ZERO(&mask);
  (void)sched_getaffinity(0, sizeof allowed, &allowed);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < n; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &mask);
      ++taken;
    }
  return mask;
}

TEST(WhisperModelChoice, FileNameDecides) {
  struct Case {
    const char* path;
    bool whisper;
  } cases[] = {
      {"/m/ggml-tiny.bin", true},
      {"ggml-x", true},
      {"/m/ggml-tiny.bin/", true},
      {"/m/ggml", false},
      {"/m/ggml-", true},
      {"/m/xggml-tiny.bin", false},
      {"/m/my-ggml-tiny.bin", false},
      {"/m/ggml-tiny.bin/..", false},
      {"/", false},
      {"/m/nemotron-q8_0.gguf", false},
      {"/m/ggml-\xff.bin", false},
  };
  for (const auto& c : cases) EXPECT_EQ(whisper::is_whisper_model(c.path), c.whisper) << c.path;
}

TEST(WhisperLanguage, CodeBeforeDashLowerCased) {
  EXPECT_EQ(whisper::language_param(std::nullopt), "auto");
  EXPECT_EQ(whisper::language_param("en-US"), "en");
  EXPECT_EQ(whisper::language_param("DE"), "de");
  EXPECT_EQ(whisper::language_param("PT"), "pt");
  EXPECT_EQ(whisper::language_param("zh-Hant-TW"), "zh");
}

TEST(WhisperEngine, LoadFailuresAreErrors) {
  testing_support::TempDir dir;
  testing_support::write_file(dir / "ggml-bad.bin", "not a model at all");
  EXPECT_FALSE(whisper::Engine::load(dir / "ggml-bad.bin").has_value());
  EXPECT_FALSE(whisper::Engine::load(dir / "ggml-missing.bin").has_value());
  EXPECT_EQ(whisper::Engine::load(std::string("ggml-a\0b", 8)).error(),
            "path contains an interior NUL byte");
  // A FIFO is refused at once rather than holding the worker until a writer comes.
  ASSERT_EQ(::mkfifo((dir / "ggml-fifo.bin").c_str(), 0600), 0);
  EXPECT_EQ(whisper::Engine::load(dir / "ggml-fifo.bin").error(),
            "cannot open " + (dir / "ggml-fifo.bin").string() + ": not a regular file");
}

TEST(WhisperEngine, ShortInputIsPaddedAndWordModeSettingsApply) {
  Observed seen;
  const long cpus = platform::usable_processors();
  std::vector<float> one_second = tone(16'000);

  auto words = engine().transcribe(one_second, "en-US", true);
  ASSERT_TRUE(words.has_value()) << words.error();
  auto plain = engine().transcribe(tone(20'000), std::nullopt, false);
  ASSERT_TRUE(plain.has_value()) << plain.error();

  auto calls = seen.calls();
  ASSERT_EQ(calls.size(), 2u);
  const auto& w = calls[0];
  ASSERT_EQ(w.samples.size(), 18'000u);
  EXPECT_TRUE(std::equal(one_second.begin(), one_second.end(), w.samples.begin()));
  for (size_t i = 16'000; i < 18'000; ++i) ASSERT_EQ(w.samples[i], 0.0f) << i;
  EXPECT_EQ(w.language, "en");
  // Both modes take the thread count from the free cores (the rule's own cases are below), word
  // mode as the file job, which has nothing beside it.
  EXPECT_EQ(w.threads, whisper::thread_count(cpus, w.busy_elsewhere, whisper::Beside::nothing));
  EXPECT_TRUE(w.greedy);
  EXPECT_EQ(w.best_of, 1);
  EXPECT_TRUE(w.token_timestamps);
  EXPECT_EQ(w.max_len, 1);
  EXPECT_TRUE(w.split_on_word);
  EXPECT_TRUE(w.suppress_blank);
  EXPECT_TRUE(w.no_context);
  EXPECT_FALSE(w.translate);

  const auto& p = calls[1];
  EXPECT_EQ(p.samples.size(), 20'000u);  // long enough: passed as it is
  EXPECT_EQ(p.language, "auto");
  EXPECT_EQ(p.threads,
            whisper::thread_count(cpus, p.busy_elsewhere, whisper::Beside::live_capture));
  EXPECT_FALSE(p.token_timestamps);
  EXPECT_EQ(p.max_len, 0);
  EXPECT_TRUE(plain->words.empty());
}

TEST(WhisperThreads, AtMostFourAndNoMoreThanTheFreeCores) {
  struct Case {
    long online;
    double busy_elsewhere;
    int file, live;  // threads for a file job and for a live segment
  } cases[] = {
      {8, 0.0, 4, 4},  // idle: 4, not 8
      {8, 0.2, 4, 4},  // a core a fifth used still counts as free
      {8, 1.0, 4, 4},  // one busy core: 4 of the 7 free (live: of 6)
      {8, 4.0, 4, 3},  // four busy: all four others; live leaves one to the capture
      {8, 4.2, 4, 2},  // live: the fifth core partly used is not free
      {8, 4.3, 3, 2},  // more than a quarter of the fifth core used: 3 free
      {8, 5.0, 3, 2},
      {8, 6.0, 2, 1},
      {8, 7.0, 1, 1},
      {8, 7.9, 1, 1},   // never fewer than one
      {8, 12.0, 1, 1},  // more demand than cores
      {2, 0.0, 2, 2},   // never more than the processors online
      {4, 0.0, 4, 4},   // a small idle machine keeps all its cores
      {4, 0.1, 4, 4},
      {4, 0.3, 3, 2},
      {4, 1.0, 3, 2},
      {1, 0.0, 1, 1},
      {0, 0.0, 4, 4},   // processors unknown: 4
      {-1, 1.0, 3, 2},  // unknown, and one core's worth used elsewhere
      {8, -1.0, 4, 4},  // a reading below zero counts as none
      {8, std::numeric_limits<double>::quiet_NaN(), 4, 4},  // no reading: as none
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} online, {} busy elsewhere", c.online, c.busy_elsewhere));
    EXPECT_EQ(whisper::thread_count(c.online, c.busy_elsewhere, whisper::Beside::nothing), c.file);
    EXPECT_EQ(whisper::thread_count(c.online, c.busy_elsewhere, whisper::Beside::live_capture),
              c.live);
  }
}

TEST(WhisperThreads, TheProcessEnvironmentKeepsWhatTheUserSet) {
  struct Case {
    const char* before;  // OPENBLAS_THREAD_TIMEOUT before; null: unset
    const char* after;
  };
  for (const Case& c : {Case{nullptr, "4"}, Case{"28", "28"}, Case{"", ""}}) {
    SCOPED_TRACE(c.before ? c.before : "(unset)");
    if (c.before)
      setenv("OPENBLAS_THREAD_TIMEOUT", c.before, 1);
    else
      unsetenv("OPENBLAS_THREAD_TIMEOUT");
    whisper::set_process_environment();
    const char* now = std::getenv("OPENBLAS_THREAD_TIMEOUT");
    ASSERT_NE(now, nullptr);
    EXPECT_STREQ(now, c.after);
    EXPECT_STREQ(std::getenv("GGML_METAL_NO_RESIDENCY"), "1");
  }
  unsetenv("OPENBLAS_THREAD_TIMEOUT");
}

TEST(WhisperThreads, BusyTicksFromTheCpuLine) {
  struct Case {
    const char* text;
    std::optional<unsigned long long> busy;
  } cases[] = {
      // user nice system idle iowait irq softirq steal guest guest_nice
      {"cpu  100 2 30 5000 7 1 4 9 50 0\ncpu0 1 2 3 4\n", 100 + 2 + 30 + 1 + 4 + 9},
      {"cpu  100 2 30 5000\n", 132u},  // an old kernel's four fields
      {"cpu  100 2 30\n", std::nullopt},
      {"cpu0 100 2 30 5000 7 1 4 9\n", std::nullopt},  // not the machine's line
      {"", std::nullopt},
      {"cpu  x 2 30 5000\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(whisper::busy_ticks(c.text), c.busy) << c.text;
}

TEST(WhisperThreads, BusyElsewhereSeesAnotherProcessSpinningButNotOurs) {
  BusyProcess other;
  ASSERT_TRUE(other.started());
  OwnSpinners own(2);
  // A transcription ends the measure's window: the next measure covers the second after it.
  ASSERT_TRUE(engine().transcribe(tone(100), "en", false));
  const Reading before = read_times();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double busy = whisper::busy_elsewhere();
  const Reading after = read_times();
  // Everything but this process, over a window just around the measure's.
  const double wall = std::chrono::duration<double>(after.at - before.at).count();
  const double others =
      ((after.machine_s - before.machine_s) - (after.own_s - before.own_s)) / wall;
  EXPECT_GE(busy, 0.7);  // the other process; other work on the machine can only add to it
  // Our own two spinning threads are not in it.
  EXPECT_LE(busy, others + 0.5) << "everything but this process: " << others;
}

// With a core busy elsewhere, a file job (word mode) and a live segment get different teams from
// the same reading when two or three processors are left: each call must follow its own mode's
// rule, counting the processors its thread may use (as under `taskset -c 0-3`), not the machine's.
TEST(WhisperThreads, EachModeCountsTheProcessorsItMayUseBesideABusyCore) {
  const int allowed = static_cast<int>(platform::usable_processors());
  if (allowed < 3) GTEST_SKIP() << "the modes differ only from three processors on";
  int k = std::min(allowed, 4);
  BusyProcess other;
  ASSERT_TRUE(other.started());
  Observed seen;
  bool file_told = false, live_told = false;  // a reading where the two rules differed
  for (int attempt = 0; attempt < 5 && !(file_told && live_told); ++attempt) {
    std::thread pinned([&] {
      const cpu_set_t mask = first_processors(k);
      ASSERT_EQ(sched_setaffinity(0, sizeof mask, &mask), 0);
      ASSERT_TRUE(engine().transcribe(tone(20'000), "en", true));
      ASSERT_TRUE(engine().transcribe(tone(20'000), "en", false));
    });
    pinned.join();
    auto calls = seen.calls();
    ASSERT_EQ(calls.size(), 2u * (attempt + 1));
    for (size_t i = calls.size() - 2; i < calls.size(); ++i) {
      const auto& c = calls[i];
      const bool word = c.token_timestamps;
      const int file = whisper::thread_count(k, c.busy_elsewhere, whisper::Beside::nothing);
      const int live = whisper::thread_count(k, c.busy_elsewhere, whisper::Beside::live_capture);
      SCOPED_TRACE(fmt::format("{} on {} processors, {} busy elsewhere", word ? "file" : "live", k,
                               c.busy_elsewhere));
      EXPECT_EQ(c.threads, word ? file : live);
      EXPECT_LE(c.threads, k);
      (word ? file_told : live_told) |= file != live;
    }
    // Pinned next to two or three processors more than the last reading found busy, where the
    // two rules differ whatever else the machine is doing.
    k = std::clamp(static_cast<int>(calls.back().busy_elsewhere) + 3, 3, allowed);
  }
  if (!file_told || !live_told) GTEST_SKIP() << "the machine was too busy to tell the modes apart";
}

TEST(WhisperEngine, WordModeTextIsTheJoinedWords) {
  auto r = engine().transcribe(tone(24'000), "en", true);
  ASSERT_TRUE(r.has_value()) << r.error();
  std::string joined;
  for (const auto& w : r->words) {
    EXPECT_FALSE(w.text.empty());
    EXPECT_NE(w.text.front(), ' ');
    EXPECT_NE(w.text.back(), ' ');
    if (!joined.empty()) joined += ' ';
    joined += w.text;
  }
  EXPECT_EQ(r->text, joined);
}

TEST(WhisperEngine, NulInLanguageIsAnError) {
  EXPECT_FALSE(engine().transcribe(tone(100), std::string("e\0n", 3), false).has_value());
}

TEST(WhisperJson, SortedCompactWidenedTimes) {
  whisper::Transcript t;
  t.text = "hi there";
  t.words = {
      {"hi", 0.1f, 0.5f},
      {"there", std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}};
  EXPECT_EQ(whisper::transcript_json(t),
            R"([{"text":"hi there","words":[{"end":0.5,"start":0.10000000149011612,"w":"hi"},)"
            R"({"end":null,"start":null,"w":"there"}]}])");
  EXPECT_EQ(whisper::transcript_json({}), R"([{"text":"","words":[]}])");
}

}  // namespace
