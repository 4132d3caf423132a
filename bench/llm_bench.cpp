// The assistant against a bare llama.cpp loop, on a generated ~300 M-parameter F16 model whose
// answer never ends (every generation runs its full 512-token budget).
//
// Two child processes, one per side, so that each peak RSS is its own: "bare" loads the engine,
// the model and a context with the worker's settings and generates with the summary's sampler
// chain in a plain loop; "worker" runs the real worker thread (llm::run) on a recording handle
// and times a whole "llm_summarize" job, the start to "ready", the model load, and the resident
// memory before the start and after "unloaded". The parent prints both and the ratios.
//
// Usage: llm_bench [MODEL.gguf]   (generates the model into a temporary folder when not given)
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "app_core/llm_worker.hpp"
#include "llm_engine/languages.hpp"
#include "llm_engine/llama_api.hpp"
#include "platform/json.hpp"
#include "platform/processors.hpp"
#include "platform/recording_app.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const fs::path kEngine = fs::path(MM_LLAMA_PREFIX) / "engine";
const std::string kSystem =
    "You summarize transcripts. Reply with a concise summary as 3-6 markdown bullet points "
    "covering the key points, decisions, and action items. No preamble.";

std::string transcript() {
  std::string t;
  while (t.size() < 6000) t += "able back call dark each fact game half idea just keep land ";
  return t;
}

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::stol(line.substr(std::string_view(key).size()));
  return -1;
}

int bare(const fs::path& model) {
  auto engine = llm_rs::load_engine(kEngine);
  if (!engine) return fmt::print(stderr, "{}\n", engine.error()), 1;
  const llm_rs::Engine& e = **engine;
  auto t0 = Clock::now();
  auto mp = e.llama_model_default_params();
  mp.n_gpu_layers = 0;
  llama_model* m = e.llama_model_load_from_file(model.c_str(), mp);
  auto cp = e.llama_context_default_params();
  cp.n_ctx = 8192;
  cp.n_batch = 512;
  cp.n_threads = cp.n_threads_batch = llm_rs::thread_count(platform::usable_processors());
  llama_context* c = e.llama_init_from_model(m, cp);
  auto t1 = Clock::now();
  const llama_vocab* v = e.llama_model_get_vocab(m);
  std::string prompt = llm_rs::gemma4_prompt(kSystem, transcript());
  std::vector<llama_token> toks(prompt.size() + 16);
  int n = e.llama_tokenize(v, prompt.c_str(), static_cast<int32_t>(prompt.size()), toks.data(),
                           static_cast<int32_t>(toks.size()), true, true);
  toks.resize(static_cast<size_t>(n));
  auto* s = e.llama_sampler_chain_init(e.llama_sampler_chain_default_params());
  e.llama_sampler_chain_add(s, e.llama_sampler_init_top_k(64));
  e.llama_sampler_chain_add(s, e.llama_sampler_init_top_p(0.95f, 1));
  e.llama_sampler_chain_add(s, e.llama_sampler_init_temp(0.2f));
  e.llama_sampler_chain_add(s, e.llama_sampler_init_dist(0x5EED));
  auto t2 = Clock::now();
  for (int at = 0; at < n; at += 512)
    e.llama_decode(c, e.llama_batch_get_one(toks.data() + at, std::min(512, n - at)));
  std::string out;
  char buf[512];
  int generated = 0;
  for (; generated < 512; ++generated) {
    llama_token t = e.llama_sampler_sample(s, c, -1);
    if (e.llama_vocab_is_eog(v, t)) break;
    int len = e.llama_token_to_piece(v, t, buf, sizeof buf, 0, false);
    if (len > 0) out.append(buf, static_cast<size_t>(len));
    e.llama_decode(c, e.llama_batch_get_one(&t, 1));
  }
  auto t3 = Clock::now();
  e.llama_sampler_free(s);
  e.llama_free(c);
  e.llama_model_free(m);
  fmt::print("{}\n", dump_compact(ojson{{"load_s", seconds(t0, t1)},
                                        {"tokens", n + generated},
                                        {"gen_s", seconds(t2, t3)},
                                        {"peak_kb", status_kb("VmHWM:")}}));
  return 0;
}

int worker(const fs::path& model) {
  fs::path dir = fs::temp_directory_path() / fmt::format("llm-bench-{}", getpid());
  fs::create_directories(dir);
  platform::RecordingApp app(dir);
  long before_kb = status_kb("VmRSS:");
  auto running = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = chan::channel<llm::Cmd>();
  auto t0 = Clock::now();
  std::thread th([&, rx = std::move(rx)]() mutable {
    llm::run(app, {kEngine, std::nullopt, model, 0}, std::move(rx), running);
  });
  (void)app.wait_for("llm:status", std::chrono::seconds(60), 0,
                     [](const ojson& p) { return p["state"] == "ready"; });
  auto t1 = Clock::now();
  (void)tx.send(llm::cmd::Summarize{1, transcript()});
  long done = app.wait_for("llm:summary", std::chrono::seconds(600));
  auto t2 = Clock::now();
  (void)tx.send(llm::cmd::Unload{});
  app.wait_for("llm:status", std::chrono::seconds(60), static_cast<size_t>(done),
               [](const ojson& p) { return p["state"] == "unloaded"; });
  th.join();
  long after_kb = status_kb("VmRSS:");
  fs::remove_all(dir);
  fmt::print("{}\n", dump_compact(ojson{{"ready_s", seconds(t0, t1)},
                                        {"job_s", seconds(t1, t2)},
                                        {"peak_kb", status_kb("VmHWM:")},
                                        {"before_kb", before_kb},
                                        {"after_kb", after_kb}}));
  return 0;
}

std::string run_child(const char* self, const char* mode, const fs::path& model) {
  std::string cmd = fmt::format("'{}' --{} '{}'", self, mode, model.string());
  FILE* f = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  pclose(f);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("GGML_NO_BACKTRACE", "1", 1);
  if (argc == 3 && std::string(argv[1]) == "--bare") return bare(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--worker") return worker(argv[2]);
  fs::path model;
  fs::path tmp;
  if (argc == 2) {
    model = argv[1];
  } else {
    tmp = fs::temp_directory_path() / fmt::format("llm-bench-model-{}", getpid());
    fs::create_directories(tmp);
    model = tmp / "bench.gguf";
    std::string cmd = fmt::format(
        "/usr/bin/python3 '{}/tests/tools/gen_llama_model.py' --gguf-py '{}/gguf-py' '{}' "
        "--shape bench --words --cycle --answer=Q1 --answer=Q2",
        MM_SOURCE_DIR, MM_LLAMA_PREFIX, model.string());
    if (std::system(cmd.c_str()) != 0) return fmt::print(stderr, "model generation failed\n"), 1;
  }
  // One after the other, each in a process of its own.
  ojson w = ojson::parse(run_child(argv[0], "worker", model), nullptr, false);
  ojson b = ojson::parse(run_child(argv[0], "bare", model), nullptr, false);
  if (!tmp.empty()) fs::remove_all(tmp);
  if (w.is_discarded() || b.is_discarded()) return fmt::print(stderr, "a side failed\n"), 1;
  // Both sides do the same work: the model load, the prompt and 512 generated tokens.
  double tokens = b["tokens"].get<double>();
  double bare_tps = tokens / (b["load_s"].get<double>() + b["gen_s"].get<double>());
  double worker_tps = tokens / w["job_s"].get<double>();
  fmt::print("bare:   {}\nworker: {}\n", dump_compact(b), dump_compact(w));
  fmt::print(
      "tokens/s (load, prompt, 512 tokens): worker {:.1f}, bare {:.1f}, ratio {:.3f} "
      "(>= 0.95)\n",
      worker_tps, bare_tps, worker_tps / bare_tps);
  fmt::print("start to ready: {:.3f} s (< 0.5)\n", w["ready_s"].get<double>());
  fmt::print("peak RSS: worker {} MB, bare {} MB (worker <= bare + 32)\n",
             w["peak_kb"].get<long>() / 1024, b["peak_kb"].get<long>() / 1024);
  fmt::print("RSS before {} MB, after unloaded {} MB (within 32)\n",
             w["before_kb"].get<long>() / 1024, w["after_kb"].get<long>() / 1024);
  return 0;
}
