// One whole file job through the speech worker: the worker thread starts, loads the whisper
// model, decodes the file, converts it to 16 kHz, transcribes it in word mode and writes the
// transcript JSON. One iteration per process, so that the process's wall time and peak memory
// can be set against whisper-cli's on the same file; bench/whisper_file_job.sh does that.
//
// Inputs (environment): MM_BENCH_MODEL (a "ggml-" model file), MM_BENCH_AUDIO (an audio file),
// MM_BENCH_LANG (optional language, default "en").
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <thread>

#include "app_core/stt.hpp"
#include "app_core/whisper.hpp"
#include "platform/recording_app.hpp"

namespace {

using namespace std::chrono_literals;

// The environment the programs set at the start of `main`, set here before main runs.
const bool g_environment_set = (whisper::set_process_environment(), true);

void BM_WhisperFileJob(benchmark::State& state) {
  const char* model = std::getenv("MM_BENCH_MODEL");
  const char* audio = std::getenv("MM_BENCH_AUDIO");
  const char* lang = std::getenv("MM_BENCH_LANG");
  if (!model || !audio) {
    state.SkipWithError("set MM_BENCH_MODEL and MM_BENCH_AUDIO");
    return;
  }
  for (auto _ : state) {
    platform::RecordingApp app(std::filesystem::temp_directory_path());
    auto [tx, rx] = chan::channel<stt::Cmd>();
    auto status = std::make_shared<stt::SharedStatus>();
    std::thread worker([&, rx = std::move(rx)]() mutable {
      stt::run(app, "/nonexistent/libparakeet.so", model, std::nullopt, std::move(rx), status);
    });
    (void)tx.send(
        stt::cmd::File{audio, std::string(lang ? lang : "en"), std::nullopt, std::nullopt, 1});
    tx.reset();
    worker.join();
    auto results = app.events_named("file:result");
    if (results.size() != 1 || !results[0].payload["ok"].get<bool>()) {
      state.SkipWithError("the file job failed");
      return;
    }
    const std::string json = results[0].payload["json"];
    state.counters["json_bytes"] = static_cast<double>(json.size());
  }
}
BENCHMARK(BM_WhisperFileJob)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
