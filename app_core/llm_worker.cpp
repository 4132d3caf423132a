// The language-model worker: engine load, the command loop, and the model slots.
#include "app_core/llm_worker.hpp"

#include <deque>

#include <fmt/format.h>

#include "platform/panic.hpp"
#include "platform/processors.hpp"
#include "platform/utf8.hpp"

namespace fs = std::filesystem;

namespace llm {

namespace {

constexpr uint32_t kTranslateCtx = 4096;
constexpr uint32_t kAssistantCtx = 8192;
constexpr std::string_view kUnloadedFirst =
    "the AI model was unloaded before this request ran; try again";

std::string_view result_event(const Cmd& c) {
  if (std::holds_alternative<cmd::Translate>(c)) return "llm:translated";
  if (std::holds_alternative<cmd::Explain>(c)) return "llm:explained";
  return "llm:summary";
}

uint64_t job_id(const Cmd& c) {
  return std::visit(
      [](const auto& v) -> uint64_t {
        if constexpr (requires { v.id; })
          return v.id;
        else
          return 0;
      },
      c);
}

}  // namespace

ojson status_payload(std::string_view state, const std::optional<std::string>& message) {
  return ojson{{"state", state}, {"message", message ? ojson(*message) : ojson(nullptr)}};
}

ojson result_payload(uint64_t id, const Result<std::string>& r) {
  return ojson{{"id", id},
               {"ok", r.has_value()},
               {"text", r ? ojson(*r) : ojson(nullptr)},
               {"error", r ? ojson(nullptr) : ojson(r.error())}};
}

Models::Models(llm_rs::EnginePtr engine, const EnginePaths& paths)
    : engine_(std::move(engine)),
      translate_model_(paths.translate_model),
      assistant_model_(paths.assistant_model),
      gpu_layers_(paths.gpu_layers) {}

llm_rs::Context* Models::slot(bool assistant) {
  auto& s = assistant ? assistant_ : translate_;
  return s ? &*s : nullptr;
}

Status Models::get(platform::AppHandle& app, bool assistant) {
  auto& slot = assistant ? assistant_ : translate_;
  const auto& path = assistant ? assistant_model_ : translate_model_;
  if (slot) return {};
  if (!path) return fail("model file missing");
  app.emit("llm:status", status_payload("loading"));
  llm_rs::ContextSettings cs{.n_ctx = assistant ? kAssistantCtx : kTranslateCtx,
                             .n_batch = 512,
                             .threads = llm_rs::thread_count(platform::usable_processors()),
                             .gpu_layers = gpu_layers_};
  auto ctx = llm_rs::Context::open(engine_, *path, cs);
  if (!ctx) return fail(ctx.error());
  slot.emplace(std::move(*ctx));
  return {};
}

Result<std::string> Models::generate(bool assistant, std::string_view prompt,
                                     const llm_rs::GenParams& params) {
  llm_rs::Context* c = slot(assistant);
  if (!c) return fail("model file missing");
  return c->generate(prompt, params);
}

namespace {

void answer(platform::AppHandle& app, const Cmd& c, const Result<std::string>& r) {
  if (std::holds_alternative<cmd::Unload>(c)) return;
  app.emit(result_event(c), result_payload(job_id(c), r));
}

void answer_all(platform::AppHandle& app, const std::deque<Cmd>& jobs, std::string_view why) {
  for (const Cmd& c : jobs) answer(app, c, fail(std::string(why)));
}

// Closes the channel and answers whatever was still queued with `why`, in order: no request of a
// page is left waiting. A later send fails and starts a new worker.
void answer_queued(platform::AppHandle& app, chan::Receiver<Cmd>& rx, std::string_view why) {
  answer_all(app, rx.close_and_take(), why);
}

Result<std::string> run_job(platform::AppHandle& app, Models& models, const Cmd& job) {
  return std::visit(
      [&](const auto& c) -> Result<std::string> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cmd::Translate>)
          return translate(app, models, c);
        else if constexpr (std::is_same_v<T, cmd::Explain>)
          return explain(app, models, c);
        else if constexpr (std::is_same_v<T, cmd::Summarize>)
          return summarize(app, models, c);
        else
          return std::string();
      },
      job);
}

}  // namespace

void run(platform::AppHandle& app, EnginePaths paths, chan::Receiver<Cmd> rx,
         std::shared_ptr<std::atomic<bool>> running, EngineLoader load) {
  std::optional<Cmd> current;  // the job in hand, answered below if something escapes it
  try {
    app.emit("llm:status", status_payload("loading"));
    auto engine = load(paths.engine_dir);
    if (!engine) {
      app.emit("llm:status", status_payload("error", engine.error()));
      answer_queued(app, rx, engine.error());
      return;
    }
    {
      Models models(std::move(*engine), paths);
      running->store(true);
      app.emit("llm:status", status_payload("ready"));
      while ((current = rx.recv()) && !std::holds_alternative<cmd::Unload>(*current)) {
        app.emit("llm:status", status_payload("working"));
        Result<std::string> r = run_job(app, models, *current);
        const Cmd done = std::move(*current);
        current.reset();
        answer(app, done, r);
        app.emit("llm:status", status_payload("ready"));
      }
      current.reset();
    }  // contexts, then their models, then the engine reference
    running->store(false);
    app.emit("llm:status", status_payload("unloaded"));
    // Only jobs sent straight into the channel can be behind the unload (the handle starts a new
    // worker for a job that comes after one).
    answer_queued(app, rx, kUnloadedFirst);
  } catch (...) {
    // Memory ran out, say: this worker cannot go on, but it must not vanish with requests still
    // waiting on it. Its models went with the unwinding.
    const rt::PanicInfo info = rt::describe_current_exception();
    rt::report_panic(info);
    const std::string why = fmt::format("the AI worker stopped: {}", info.message);
    running->store(false);
    app.emit("llm:status", status_payload("error", why));
    // Closed before any answer goes out: a job sent after one of them starts a new worker.
    auto queued = rx.close_and_take();
    if (current) answer(app, *current, fail(why));
    answer_all(app, queued, why);
  }
}

}  // namespace llm
