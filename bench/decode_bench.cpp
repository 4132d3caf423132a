// File decoding speed: the file job's decoding (decode_file_16k: mono 16 kHz made while decoding)
// on a 10-minute 44.1 kHz stereo MP3 and FLAC, against the ffmpeg command line doing the same job
// (`ffmpeg -i F -ac 1 -ar 16000 -f f32le -`, output thrown away). Prints each wall time and the
// ratio ours / ffmpeg (goal: at most 1.1). Then the peak memory of decoding a 2-hour 44.1 kHz
// stereo FLAC (silence) against the size of its 16 kHz samples (goal: at most 64 MB above it).
//
// The files are generated first (espeak-ng, sox, ffmpeg) into a temporary folder that is removed
// at the end; that takes a little while and is not measured.
#include <fcntl.h>

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app_core/decode.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Runs a tool with stdout and stderr sent to /dev/null; true when it exits with status 0.
bool run(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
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

bool make_files() {
  char tmpl[] = "/tmp/mmbench-XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  g_dir = tmpl;
  const std::string speech = (g_dir / "speech.wav").string();
  const std::string base = (g_dir / "base.wav").string();
  const std::string text =
      "The quarterly review covered shipping delays, the new warehouse in the north, and a plan "
      "to hire four more people for the support desk before the summer. Questions followed about "
      "the budget, the timeline and who owns the migration of the old customer records.";
  if (!run({"espeak-ng", "-v", "en-us", "-w", speech, "--", text})) return false;
  // About 15 s of speech, repeated to 10 minutes at 44.1 kHz stereo.
  if (!run({"sox", "-D", speech, "-r", "44100", "-c", "2", "-b", "16", base, "repeat", "60", "trim",
            "0", "600"}))
    return false;
  const auto ff = [&](const std::string& out, std::vector<std::string> codec) {
    std::vector<std::string> cmd = {"ffmpeg", "-nostdin", "-y", "-i", base};
    cmd.insert(cmd.end(), codec.begin(), codec.end());
    cmd.push_back((g_dir / out).string());
    return run(cmd);
  };
  return ff("ten.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}) && ff("ten.flac", {"-c:a", "flac"});
}

void BM_Ours(benchmark::State& state, const std::string& name) {
  const fs::path path = g_dir / name;
  for (auto _ : state) {
    auto decoded = decode::decode_file_16k(path);
    if (!decoded) {
      state.SkipWithError(decoded.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(decoded->samples.data());
  }
}

void BM_FfmpegCli(benchmark::State& state, const std::string& name) {
  const std::string path = (g_dir / name).string();
  for (auto _ : state) {
    if (!run({"ffmpeg", "-nostdin", "-i", path, "-ac", "1", "-ar", "16000", "-f", "f32le", "-"})) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
  }
}

// The process's peak resident memory in bytes since the last reset (VmHWM).
long long peak_rss() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long long kb = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmHWM: %lld kB", &kb) == 1) break;
  std::fclose(f);
  return kb * 1024;
}

// Peak memory of one file job's decoding of a 2-hour file, measured from a reset peak.
void two_hour_memory() {
  const std::string flac = (g_dir / "two-hours.flac").string();
  if (!run({"ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo", "-t",
            "7200", "-c:a", "flac", flac})) {
    std::printf("two-hour file: could not be made\n");
    return;
  }
  FILE* clear = std::fopen("/proc/self/clear_refs", "w");
  if (clear) {
    std::fputs("5", clear);  // resets the peak to the present size
    std::fclose(clear);
  }
  const long long before = peak_rss();
  auto decoded = decode::decode_file_16k(flac);
  const long long after = peak_rss();
  if (!decoded) {
    std::printf("two-hour file: %s\n", decoded.error().c_str());
    return;
  }
  const double samples_mb = decoded->samples.size() * sizeof(float) / 1e6;
  const double peak_mb = (after - before) / 1e6;
  std::printf(
      "two-hour 44.1 kHz stereo FLAC: 16 kHz samples %.1f MB, peak growth %.1f MB, "
      "above the samples %.1f MB (goal <= 64)\n",
      samples_mb, peak_mb, peak_mb - samples_mb);
}

// Keeps the mean wall time of each run so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "mean") continue;
      if (r.iterations > 0) seconds_[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds_;  // in the benchmark's time unit
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!make_files()) {
    std::fprintf(stderr,
                 "decode_bench: could not generate the audio files (espeak-ng, sox, ffmpeg)\n");
    if (!g_dir.empty()) fs::remove_all(g_dir);
    return 1;
  }
  for (const std::string name : {"ten.mp3", "ten.flac"}) {
    benchmark::RegisterBenchmark(("ours/" + name).c_str(), BM_Ours, name)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(5);
    benchmark::RegisterBenchmark(("ffmpeg/" + name).c_str(), BM_FfmpegCli, name)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(5);
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const std::string name : {"ten.mp3", "ten.flac"}) {
    const auto ours = reporter.seconds_.find("ours/" + name);
    const auto cli = reporter.seconds_.find("ffmpeg/" + name);
    if (ours == reporter.seconds_.end() || cli == reporter.seconds_.end()) continue;
    std::printf("%-9s ours %8.1f ms   ffmpeg %8.1f ms   ratio %.2f (goal <= 1.10)\n", name.c_str(),
                ours->second, cli->second, ours->second / cli->second);
  }
  std::printf("load average: ");
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    char buf[64] = {};
    if (std::fgets(buf, sizeof buf, f)) std::printf("%s", buf);
    std::fclose(f);
  }
  two_hour_memory();
  benchmark::Shutdown();
  fs::remove_all(g_dir);
  return 0;
}
