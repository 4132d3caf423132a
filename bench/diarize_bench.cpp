// Speaker diarization speed on a 10-minute two-voice recording (espeak-ng voices, one low-passed
// at 900 Hz and one high-passed at 2 kHz, taking turns), with the benchmark model: the test model
// plus 48 extra 512 x 512 layers whose results are added x 0, so the runtime does real work.
//
//  * diarize: the whole-file path (features, one model run per 124-frame chunk, speaker cache,
//    post-processing), against the bare model runs on the inputs it recorded, same process,
//    the two sides taking turns round by round (which side goes first alternates), so that a
//    change of load on the machine reaches both. Wall and CPU time (every thread of the process)
//    are reported as medians (goal: wall ratio at most 1.15). The peak memory of diarize above
//    its start is measured in a child process (goal: at most the samples plus 100 MB).
//  * mel: our log-mel features against numpy's (the generator's reference code) on the same
//    audio (goal: ratio at most 0.5).
//
// Usage: diarize_bench [--rounds=N] [benchmark flags]; the model is
// build/test-models/diar-bench.onnx. bench/diar_file_job_bench measures a 2-hour file job.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "diarization/sortformer.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using diar_rs::Matrix;
using diar_rs::sortformer::Sortformer;

// Runs a tool; its standard output goes to `out` (or /dev/null), standard error to /dev/null.
bool run(const std::vector<std::string>& argv, const std::string& out = "/dev/null") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

fs::path g_dir;
std::vector<float> g_samples;
std::unique_ptr<Sortformer> g_diarizer;
// The inputs of every model run of one diarize, owned.
struct Recorded {
  Matrix chunk, spkcache, fifo;
  int64_t frames;
};
std::vector<Recorded> g_runs;

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool make_audio() {
  char tmpl[] = "/tmp/mmdiarbench-XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  g_dir = tmpl;
  const auto p = [](const char* name) { return (g_dir / name).string(); };
  if (!run({"espeak-ng", "-v", "en", "-w", p("a0.wav"), "--",
            "The quarterly review covered shipping delays and the new warehouse in the north"}) ||
      !run({"espeak-ng", "-v", "en+f3", "-p", "80", "-w", p("b0.wav"), "--",
            "Questions followed about the budget and who owns the migration of old records"}))
    return false;
  if (!run({"sox", p("a0.wav"), "-r", "16000", "-c", "1", p("a.wav"), "lowpass", "900", "pad", "0",
            "1"}) ||
      !run({"sox", p("b0.wav"), "-r", "16000", "-c", "1", p("b.wav"), "highpass", "2000", "pad",
            "0", "1"}) ||
      !run({"sox", p("a.wav"), p("b.wav"), "-t", "raw", "-e", "floating-point", "-b", "32",
            p("ten.f32"), "repeat", "60", "trim", "0", "600"}))
    return false;
  std::ifstream in(p("ten.f32"), std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  g_samples.resize(bytes.size() / sizeof(float));
  std::memcpy(g_samples.data(), bytes.data(), g_samples.size() * sizeof(float));
  return g_samples.size() == 600u * 16000u;
}

// Wall and CPU (all threads of the process) seconds of `f`.
struct Spent {
  double wall = 0, cpu = 0;
};
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
template <class F>
Spent timed(F&& f) {
  const auto w0 = std::chrono::steady_clock::now();
  const double c0 = cpu_seconds();
  f();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count(),
          cpu_seconds() - c0};
}

bool diarize_once() {
  auto segs = g_diarizer->diarize(g_samples);
  if (segs) benchmark::DoNotOptimize(segs->data());
  return segs.has_value();
}

bool bare_runs_once() {
  for (const Recorded& r : g_runs) {
    auto out = g_diarizer->session.run({&r.chunk, r.frames, &r.spkcache, &r.fifo});
    if (!out) return false;
    benchmark::DoNotOptimize(out->preds.data.data());
  }
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// diarize and the bare runs in alternating rounds; false when either fails.
bool diarize_against_bare_runs(int rounds) {
  std::vector<double> dw, dc, bw, bc;
  bool ok = true;
  auto one = [&](bool diarize_side) {
    Spent s;
    if (diarize_side) {
      s = timed([&] { ok = diarize_once() && ok; });
      dw.push_back(s.wall);
      dc.push_back(s.cpu);
    } else {
      s = timed([&] { ok = bare_runs_once() && ok; });
      bw.push_back(s.wall);
      bc.push_back(s.cpu);
    }
  };
  (void)diarize_once();  // warm-up, not counted
  (void)bare_runs_once();
  for (int r = 0; r < rounds; ++r) {
    one(r % 2 == 0);
    one(r % 2 != 0);
  }
  if (!ok) return false;
  std::printf("diarize against the bare model runs (%zu runs), %d rounds taking turns, medians:\n",
              g_runs.size(), rounds);
  std::printf("  diarize   wall %8.1f ms   cpu %8.1f ms\n", median(dw) * 1e3, median(dc) * 1e3);
  std::printf("  bare_runs wall %8.1f ms   cpu %8.1f ms\n", median(bw) * 1e3, median(bc) * 1e3);
  std::printf("  ratio     wall %8.2f (goal <= 1.15)   cpu %8.2f\n", median(dw) / median(bw),
              median(dc) / median(bc));
  return true;
}

void BM_Mel(benchmark::State& state) {
  for (auto _ : state) {
    auto f = g_diarizer->extract_mel_features(g_samples);
    if (!f) return state.SkipWithError(f.error().display().c_str());
    benchmark::DoNotOptimize(f->data.data());
  }
}

// numpy's features of the same samples, timed inside Python (start-up and reading excluded).
void BM_MelNumpy(benchmark::State& state) {
  const std::string script =
      "import sys, time, numpy as np\n"
      "sys.path.insert(0, '" MM_SOURCE_DIR
      "/tests/tools')\n"
      "import gen_diar_model as g\n"
      "fb, _ = g.mel_filters()\n"
      "x = np.fromfile(sys.argv[1], dtype='<f4')\n"
      "t = time.perf_counter(); f = g.mel_features(x, fb); print(time.perf_counter() - t)\n";
  const std::string seconds = (g_dir / "numpy.txt").string();
  for (auto _ : state) {
    if (!run({"/usr/bin/python3", "-c", script, (g_dir / "ten.f32").string()}, seconds))
      return state.SkipWithError("numpy failed");
    state.SetIterationTime(std::stod(read_text(seconds)));
  }
}

// Peak resident memory of one diarize above the resident memory at its start, in a child.
double diarize_peak_mb() {
  const pid_t pid = fork();
  if (pid == 0) {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
    auto status_kb = [](const char* key) {
      std::ifstream in("/proc/self/status");
      for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
      return 0L;
    };
    const long before = status_kb("VmRSS:");
    auto segs = g_diarizer->diarize(g_samples);
    const long peak = status_kb("VmHWM:");
    std::ofstream(g_dir / "peak.txt") << (peak - before) / 1024.0 << "\n";
    _exit(segs ? 0 : 1);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::stod(read_text(g_dir / "peak.txt"));
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "mean") continue;
      if (r.iterations > 0) ms_[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ms_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const fs::path model = fs::canonical("/proc/self/exe").parent_path().parent_path() /
                         "test-models" / "diar-bench.onnx";
  auto loaded = Sortformer::load(model);
  if (!loaded) {
    std::fprintf(stderr, "diarize_bench: %s\n", loaded.error().display().c_str());
    return 1;
  }
  g_diarizer = std::make_unique<Sortformer>(std::move(*loaded));
  if (!make_audio()) {
    std::fprintf(stderr, "diarize_bench: could not generate the audio (espeak-ng, sox)\n");
    fs::remove_all(g_dir);
    return 1;
  }
  // One diarize with its model inputs recorded.
  g_diarizer->on_run = [](const diar_rs::execution::RunInputs& in) {
    g_runs.push_back({*in.chunk, *in.spkcache, *in.fifo, in.frames});
  };
  if (!g_diarizer->diarize(g_samples)) return 1;
  g_diarizer->on_run = nullptr;

  int rounds = 7;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
  }
  if (!diarize_against_bare_runs(rounds)) {
    std::fprintf(stderr, "diarize_bench: a model run failed\n");
    fs::remove_all(g_dir);
    return 1;
  }

  const auto ms = benchmark::kMillisecond;
  benchmark::RegisterBenchmark("mel", BM_Mel)->Unit(ms)->UseRealTime()->Iterations(3);
  benchmark::RegisterBenchmark("mel_numpy", BM_MelNumpy)->Unit(ms)->UseManualTime()->Iterations(3);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* a, const char* b, const char* goal) {
    if (!reporter.ms_.count(a) || !reporter.ms_.count(b)) return;
    std::printf("%-8s %9.1f ms   %-10s %9.1f ms   ratio %.2f (goal %s)\n", a, reporter.ms_[a], b,
                reporter.ms_[b], reporter.ms_[a] / reporter.ms_[b], goal);
  };
  ratio("mel", "mel_numpy", "<= 0.50");
  const double samples_mb = static_cast<double>(g_samples.size() * sizeof(float)) / (1 << 20);
  std::printf("diarize peak memory above its start: %.0f MB (goal <= samples %.1f MB + 100 MB)\n",
              diarize_peak_mb(), samples_mb);
  benchmark::Shutdown();
  fs::remove_all(g_dir);
  return 0;
}
