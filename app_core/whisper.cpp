#include "app_core/whisper.hpp"

#include <time.h>
#include <unistd.h>
#include <whisper.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app_core/modules.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/processors.hpp"
#include "platform/utf8.hpp"

namespace whisper {
namespace {

// whisper.cpp and ggml print a lot while loading and decoding; only errors are worth a line.
// An error may arrive in pieces (ggml's CONT level continues the previous message), so pieces are
// gathered until a line is complete. Lock: `g_log_mu` is a leaf.
std::mutex g_log_mu;
std::string g_log_line;
ggml_log_level g_log_last = GGML_LOG_LEVEL_NONE;

void log_callback(ggml_log_level level, const char* text, void*) {
  std::lock_guard lk(g_log_mu);
  if (level != GGML_LOG_LEVEL_CONT) g_log_last = level;
  if (g_log_last != GGML_LOG_LEVEL_ERROR || text == nullptr) return;
  g_log_line += text;
  size_t nl;
  while ((nl = g_log_line.find('\n')) != std::string::npos) {
    std::string line = g_log_line.substr(0, nl);
    g_log_line.erase(0, nl + 1);
    if (!utf8::trim(line).empty()) std::fprintf(stderr, "[whisper] %s\n", line.c_str());
  }
}

void silence_logging() {
  static std::once_flag once;
  std::call_once(once, [] { whisper_log_set(log_callback, nullptr); });
}

std::mutex g_observer_mu;
std::function<void(const FullCall&)> g_observer;

struct StateFree {
  void operator()(whisper_state* s) const { whisper_free_state(s); }
};

}  // namespace

bool is_whisper_model(const std::filesystem::path& model) {
  // The last component, ignoring trailing separators and "." components as a path parser does;
  // "..", a root or nothing at all is not a file name.
  std::filesystem::path name;
  for (const auto& part : model) {
    if (part.empty() || part == ".") continue;
    name = part;
  }
  if (name.empty() || name == ".." || name == model.root_path() || name == model.root_directory())
    return false;
  const std::string& s = name.native();
  return utf8::valid(s) && s.size() > 4 && s.starts_with("ggml-");
}

std::string language_param(const std::optional<std::string>& lang) {
  if (!lang) return "auto";
  std::string code = lang->substr(0, lang->find('-'));
  for (char& c : code) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return code;
}

int thread_count(long usable, double busy_elsewhere, Beside beside) {
  constexpr int kMaxThreads = 4;
  if (usable <= 0) usable = kMaxThreads;
  // A reading below zero or not a number counts as none.
  const double used = busy_elsewhere > 0 ? busy_elsewhere : 0.0;
  const auto cores = static_cast<double>(usable);
  double free = std::floor(cores - used + 0.25);
  // Beside four busy cores of eight (4.2 to 4.3 cores' worth used elsewhere with the sound
  // server and the feed), a file job took 1.2x its idle time with 4 threads and 1.3x with 3
  // (5 threads: 2.1x); a live segment 1.6x its idle latency with 2 threads, 2.0x with 3 and
  // 2.3x with 4. So under load a live segment counts a core partly used elsewhere as busy and
  // leaves one more to the capture.
  if (beside == Beside::live_capture && used >= 0.25) free = std::floor(cores - used) - 1.0;
  if (free < 1.0) return 1;
  return static_cast<int>(std::min<double>(free, kMaxThreads));
}

void set_process_environment() {
  setenv("GGML_METAL_NO_RESIDENCY", "1", 1);
  // The shortest wait OpenBLAS allows (2^4 cycles).
  setenv("OPENBLAS_THREAD_TIMEOUT", "4", 0);
}

std::optional<unsigned long long> busy_ticks(std::string_view proc_stat) {
  if (!proc_stat.starts_with("cpu ")) return std::nullopt;
  std::string_view line = proc_stat.substr(4, proc_stat.find('\n') - 4);
  // user nice system idle iowait irq softirq steal (guest time is already inside user and nice)
  unsigned long long field[8] = {};
  size_t n = 0;
  while (n < 8) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), field[n]);
    if (ec != std::errc()) break;
    line.remove_prefix(static_cast<size_t>(end - line.data()));
    ++n;
  }
  if (n < 4) return std::nullopt;  // older kernels stop after idle
  return field[0] + field[1] + field[2] + field[5] + field[6] + field[7];
}

namespace {

struct CpuReading {
  std::chrono::steady_clock::time_point at;
  double busy_s = 0;  // the whole machine
  double own_s = 0;   // this process
};

std::optional<CpuReading> read_cpu() {
  CpuReading r;
  r.at = std::chrono::steady_clock::now();
  std::ifstream stat("/proc/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;  // the "cpu" line comes first
  auto ticks = busy_ticks(line);
  const long hz = ::sysconf(_SC_CLK_TCK);
  timespec own{};
  if (!ticks || hz <= 0 || ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own) != 0)
    return std::nullopt;
  r.busy_s = static_cast<double>(*ticks) / static_cast<double>(hz);
  r.own_s = static_cast<double>(own.tv_sec) + static_cast<double>(own.tv_nsec) * 1e-9;
  return r;
}

double cores_between(const CpuReading& a, const CpuReading& b) {
  const double wall = std::chrono::duration<double>(b.at - a.at).count();
  if (wall <= 0) return 0;
  // The machine's time is counted in clock ticks, ours to the nanosecond: over a short window the
  // difference can stray a little past either end.
  const double cores = std::max(0.0, (b.busy_s - a.busy_s) - (b.own_s - a.own_s)) / wall;
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? std::min(cores, static_cast<double>(online)) : cores;
}

// The reading taken at the end of the last transcription (or of the last measure). Lock:
// `g_cpu_mu` is a leaf.
std::mutex g_cpu_mu;
std::optional<CpuReading> g_cpu_last;

// The window of the next measure starts now: it then covers only the time between two
// transcriptions, not one of our own, during which others got less of the machine.
void note_cpu_reading() {
  auto now = read_cpu();
  std::lock_guard lk(g_cpu_mu);
  g_cpu_last = now;
}

}  // namespace

double busy_elsewhere() {
  using namespace std::chrono_literals;
  std::lock_guard lk(g_cpu_mu);
  auto now = read_cpu();
  if (!now) return 0;
  std::optional<CpuReading> since = std::exchange(g_cpu_last, std::nullopt);
  if (since) {
    const auto age = now->at - since->at;
    if (age >= 100ms && age <= 20s) return cores_between(*since, *now);
  }
  std::this_thread::sleep_for(50ms);
  auto later = read_cpu();
  return later ? cores_between(*now, *later) : 0;
}

Result<Engine> Engine::load(const std::filesystem::path& model) {
  if (auto loaded = modules::load_whisper(); !loaded) return fail(loaded.error());
  silence_logging();
  const std::string& p = model.native();
  if (auto nul = platform::files::refuse_nul(p, "path")) return fail(*nul);
  // whisper.cpp opens the file with a plain blocking open: a FIFO there would hold the speech
  // worker until someone writes to it. Only a regular file goes on.
  if (auto file = platform::files::open_regular(model); !file)
    return fail(fmt::format("cannot open {}: {}", utf8::lossy(p), file.error()));
  whisper_context_params cparams = whisper_context_default_params();
  cparams.use_gpu = false;
  cparams.flash_attn = false;
  cparams.dtw_token_timestamps = false;
  whisper_context* ctx = whisper_init_from_file_with_params_no_state(p.c_str(), cparams);
  if (ctx == nullptr) return fail("whisper.cpp could not create a context from the model file");
  return Engine(std::shared_ptr<whisper_context>(ctx, whisper_free));
}

Result<Transcript> Engine::transcribe(std::span<const float> samples,
                                      const std::optional<std::string>& lang,
                                      bool word_mode) const {
  if (lang)
    if (auto nul = platform::files::refuse_nul(*lang, "language")) return fail(*nul);
  std::unique_ptr<whisper_state, StateFree> state(whisper_init_state(ctx_.get()));
  if (!state) return fail("whisper state: whisper.cpp could not create a decoding state");

  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.greedy.best_of = 1;
  const double elsewhere = busy_elsewhere();
  params.n_threads = thread_count(platform::usable_processors(), elsewhere,
                                  word_mode ? Beside::nothing : Beside::live_capture);
  params.translate = false;
  params.no_context = true;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.suppress_blank = true;
  const std::string language = language_param(lang);
  params.language = language.c_str();
  if (word_mode) {
    params.token_timestamps = true;
    params.max_len = 1;
    params.split_on_word = true;
  }

  // Short inputs are padded; longer ones are passed as they are, without a copy.
  std::vector<float> padded;
  std::span<const float> input = samples;
  if (samples.size() < kMinSamples) {
    padded.assign(samples.begin(), samples.end());
    padded.resize(kMinSamples, 0.0f);
    input = padded;
  }
  if (input.size() > static_cast<size_t>(INT32_MAX)) return fail("whisper decode: audio too long");

  {
    std::function<void(const FullCall&)> observer;
    {
      std::lock_guard lk(g_observer_mu);
      observer = g_observer;
    }
    if (observer) {
      observer(FullCall{params.language, params.n_threads, elsewhere, params.greedy.best_of,
                        params.strategy == WHISPER_SAMPLING_GREEDY, params.token_timestamps,
                        params.max_len, params.split_on_word, params.suppress_blank,
                        params.no_context, params.translate,
                        std::vector<float>(input.begin(), input.end())});
    }
  }

  int rc = whisper_full_with_state(ctx_.get(), state.get(), params, input.data(),
                                   static_cast<int>(input.size()));
  note_cpu_reading();
  if (rc != 0) return fail(fmt::format("whisper decode: whisper_full failed with code {}", rc));

  Transcript out;
  const int n = whisper_full_n_segments_from_state(state.get());
  for (int i = 0; i < n; ++i) {
    const char* raw = whisper_full_get_segment_text_from_state(state.get(), i);
    if (raw == nullptr) return fail(fmt::format("whisper.cpp has no text for segment {}", i));
    std::string text(utf8::trim(utf8::lossy(raw)));
    if (text.empty()) continue;
    if (!out.text.empty()) out.text += ' ';
    out.text += text;
    if (word_mode) {
      const float t0 = static_cast<float>(whisper_full_get_segment_t0_from_state(state.get(), i));
      const float t1 = static_cast<float>(whisper_full_get_segment_t1_from_state(state.get(), i));
      out.words.push_back(WordSpan{std::move(text), t0 / 100.0f, t1 / 100.0f});
    }
  }
  return out;
}

std::string transcript_json(const Transcript& t) {
  auto time = [](float v) { return std::isfinite(v) ? json(static_cast<double>(v)) : json(); };
  json words = json::array();
  for (const WordSpan& w : t.words)
    words.push_back(json{{"w", w.text}, {"start", time(w.start)}, {"end", time(w.end)}});
  return dump_compact(json::array({json{{"text", t.text}, {"words", std::move(words)}}}));
}

void set_full_observer(std::function<void(const FullCall&)> observer) {
  std::lock_guard lk(g_observer_mu);
  g_observer = std::move(observer);
}

}  // namespace whisper
