// Peak memory of one long file job with speaker labels through the speech worker: the stand-in
// Parakeet engine (its batch words spread over the file), the benchmark diarization model, and a
// generated 16 kHz recording of two voices (a low and a high tone) taking 4-second turns.
//
// The goal: the job's peak resident memory above the process's before it (engine and diarization
// model loaded, by a short job first) stays within the recording's 16 kHz samples (4 bytes each)
// plus 100 MB. Run it under `/usr/bin/time -v` to see the process's own maximum as well.
//
// Usage: diar_file_job_bench [MINUTES]   (default 120; the WAV goes to a temporary folder)
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app_core/stt.hpp"
#include "platform/recording_app.hpp"

namespace {

namespace fs = std::filesystem;

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return 0;
}

// 16-bit mono 16 kHz turns of 4 s (sox): the low voice, then the high one, over and over.
bool write_turns(const fs::path& dir, const fs::path& path, uint64_t seconds) {
  const std::string d = dir.string();
  const std::string cmd = fmt::format(
      "sox -n -r 16000 -b 16 -c 1 {0}/low.wav synth 4 sine 300 vol 0.5 && "
      "sox -n -r 16000 -b 16 -c 1 {0}/high.wav synth 4 sine 3000 vol 0.5 && "
      "sox {0}/low.wav {0}/high.wav {1} repeat {2} trim 0 {3}",
      d, path.string(), seconds / 8 + 1, seconds);
  return std::system(cmd.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t minutes = argc > 1 ? std::stoull(argv[1]) : 120;
  const fs::path build = fs::canonical("/proc/self/exe").parent_path().parent_path();
  char tmpl[] = "/tmp/mmdiarjob-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const fs::path wav = dir / "turns.wav", script = dir / "m.txt";
  const uint64_t seconds = minutes * 60;
  if (!write_turns(dir, wav, seconds)) {
    std::fprintf(stderr, "diar_file_job_bench: could not write %s\n", wav.c_str());
    return 1;
  }
  std::string words;
  for (uint64_t i = 0; i < seconds / 4; ++i) words += " w" + std::to_string(i);
  std::ofstream(script) << "parakeet-standin\nbatch \"" << words << "\"\n";

  int rc = 1;
  {
    platform::RecordingApp app(dir);
    auto [tx, rx] = chan::channel<stt::Cmd>();
    auto status = std::make_shared<stt::SharedStatus>();
    std::thread worker([&, rx = std::move(rx)]() mutable {
      stt::run(app, build / "lib" / "libparakeet.so", script, std::nullopt, std::move(rx), status);
    });
    // The engine and the diarization model load first (a short job loads the model, the long
    // one reuses it): what the long job adds is measured from there.
    const fs::path model = build / "test-models" / "diar-bench.onnx";
    (void)tx.send(stt::cmd::File{dir / "low.wav", std::nullopt, model, std::nullopt, 0});
    while (app.events_named("file:result").empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from the current size
    const long before = status_kb("VmRSS:");
    const auto t0 = std::chrono::steady_clock::now();
    (void)tx.send(stt::cmd::File{wav, std::nullopt, model, std::nullopt, 1});
    tx.reset();
    worker.join();
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long peak = status_kb("VmHWM:");
    auto results = app.events_named("file:result");
    results.erase(results.begin());  // the short job's
    size_t labelled = 0, total = 0;
    if (results.size() == 1 && results[0].payload["ok"].get<bool>()) {
      const json doc = json::parse(results[0].payload["json"].get<std::string>());
      for (const json& w : doc[0]["words"]) {
        ++total;
        labelled += w.contains("speaker");
      }
      rc = labelled > 0 ? 0 : 1;
    }
    if (rc != 0) {
      for (const auto& r : results) std::fprintf(stderr, "%.300s\n", r.payload.dump().c_str());
    }
    const double samples_mb = static_cast<double>(seconds * 16000 * 4) / (1 << 20);
    std::printf("file job of %llu min: %.1f s, %zu of %zu words labelled\n",
                static_cast<unsigned long long>(minutes), secs, labelled, total);
    std::printf(
        "peak above the loaded engine and model: %.0f MiB (goal <= 16 kHz samples %.0f MiB + 100 "
        "MB "
        "= %.0f MiB); resident before %.0f MiB, peak %.0f MiB\n",
        (peak - before) / 1024.0, samples_mb, samples_mb + 100e6 / (1 << 20), before / 1024.0,
        peak / 1024.0);
  }
  fs::remove_all(dir);
  return rc;
}
