// The language-model assistant's front door: the handle that the shared state keeps for the
// on-demand worker thread, the worker's message, the paths a worker is started with, the rules
// that find the engine folder and the two model files, and the availability the pages show.
//
// `Handle::send` runs on the calling thread (the main thread for the page commands, settings and
// model deletion): it holds `mu` through the file checks, the settings read and the thread start,
// so two jobs arriving together start one worker. `mu` is a leaf lock. The running flag is an
// atomic shared with every worker the handle starts, read and written without a lock. The worker
// itself (llm_worker.hpp) owns everything of the engine.
//
// The handle owns the thread of the last worker it started: a new worker first waits for the one
// before it to end, so the events of two workers never interleave, and `stop` (also run by the
// destructor) ends the last one and waits for it, so no worker outlives the application handle
// it sends its events through.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "app_core/dispatch.hpp"
#include "llm_engine/engine.hpp"
#include "platform/channel.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace platform {
class AppHandle;
}

namespace llm {

namespace cmd {
struct Translate {
  uint64_t id;
  std::string text;
  std::optional<std::string> from;
  std::string lang;
  std::optional<std::string> context;
};
struct Explain {
  uint64_t id;
  std::string text;
  std::optional<std::string> context;
  std::optional<std::string> translation;
  std::optional<std::string> lang;
};
struct Summarize {
  uint64_t id;
  std::string text;
};
struct Unload {};
}  // namespace cmd
using Cmd = std::variant<cmd::Translate, cmd::Explain, cmd::Summarize, cmd::Unload>;

inline constexpr std::string_view kTranslateModelFile = "translategemma-4b-it-Q4_K_M.gguf";
inline constexpr std::string_view kAssistantModelFile = "gemma-4-E2B-it-Q4_K_M.gguf";

// What a new worker is given, fixed for its whole life.
struct EnginePaths {
  std::filesystem::path engine_dir;
  std::optional<std::filesystem::path> translate_model;
  std::optional<std::filesystem::path> assistant_model;
  int32_t gpu_layers = 0;  // -1: offload every layer; 0: CPU only
};

struct Availability {
  bool engine = false;
  bool translate = false;
  bool assistant = false;
  bool translate_model = false;
  bool assistant_model = false;
};
ojson to_json(const Availability& a);

// How a worker binds the engine folder (the real binding, or a stand-in in tests).
using EngineLoader = Result<llm_rs::EnginePtr> (*)(const std::filesystem::path&);
// How a worker's thread is started (rt::try_spawn, or a refusal in tests): the error is the
// system's reason, and the body is then destroyed unrun.
using ThreadStarter = Result<std::thread> (*)(std::move_only_function<void()> body);
Result<std::thread> start_thread(std::move_only_function<void()> body);

// The most a page may hand over in one text field of a translation or an explanation. A line and
// its few lines of context are far below it; a text above it could never fit the models' contexts
// and would only make the tokenizer allocate for it.
inline constexpr size_t kMaxPageText = 64 * 1024;

struct Handle {
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { stop(); }

  std::mutex mu;  // guards `tx` and `worker`; held through a whole `send`
  // The live worker's queue; dropped once an Unload is queued on it, so that a later job starts a
  // new worker (which waits for this one to end) instead of queuing behind the unload.
  std::optional<chan::Sender<Cmd>> tx;
  std::thread worker;  // the last worker started, until `stop` joins it
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  EngineLoader load_engine = &llm_rs::load_engine;  // set before the first job
  ThreadStarter start_worker = &start_thread;       // set before the first job

  // Queues a job on the live worker, or starts one for it. Refusals: no engine, no model for the
  // job, nothing to start a worker with, a text field above kMaxPageText, "The AI model could not
  // start: {reason}" when the system refuses the worker's thread (the previous worker's thread is
  // then kept, to be joined). `Unload` never starts a worker and always succeeds.
  Status send(platform::AppHandle& app, Cmd cmd);
  void unload(platform::AppHandle& app) { (void)send(app, cmd::Unload{}); }
  // Unloads the worker and returns once its thread has ended: it answers what was queued first.
  void stop();
};

// <application folder>/llm; none when the folder cannot be resolved.
std::optional<std::filesystem::path> llm_dir(const platform::AppHandle& app);
// The llama.cpp library folder: "LLM_DIR" as set (made absolute), else llm_dir()/bin when it
// holds the llama library, else the developer folders (developer builds only); none otherwise.
std::optional<std::filesystem::path> engine_dir(const platform::AppHandle& app);
// The model file named by `env_var` when set and present, else llm_dir()/`file_name` when the
// variable is unset and the file is there, else the developer copy; none otherwise.
std::optional<std::filesystem::path> model_path(const platform::AppHandle& app, const char* env_var,
                                                std::string_view file_name);
Availability availability(const platform::AppHandle& app);

// Layers to offload: "LLM_GPU" when set ("0": none, anything else: all), else all when the
// engine folder has a GPU back end ("ggml-vulkan", then "ggml-cuda") and `gpu` is not false.
struct GpuInputs {
  std::optional<std::string> llm_gpu;  // "LLM_GPU" when set and valid UTF-8
  bool gpu_backend = false;
  std::optional<bool> gpu_setting;
};
int32_t gpu_layers(const GpuInputs& in);

// "ai_status", "translate_languages", "llm_translate", "llm_explain", "llm_summarize",
// "llm_unload".
std::span<const dispatch::Command> commands();

}  // namespace llm
