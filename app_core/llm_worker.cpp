// The language-model worker: engine load, the command loop, and the model slots.
#include "app_core/llm_worker.hpp"

#include <fmt/format.h>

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
                             .threads = llm_rs::thread_count(llm_rs::usable_processors()),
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

void run(platform::AppHandle& app, EnginePaths paths, chan::Receiver<Cmd> rx,
         std::shared_ptr<std::atomic<bool>> running, EngineLoader load) {
  app.emit("llm:status", status_payload("loading"));
  auto engine = load(paths.engine_dir);
  if (!engine) {
    // Every job already queued is answered with the load error, in order, so no request of a
    // page is left waiting; later ones find the channel closed and start a new worker.
    auto queued = rx.close_and_take();
    app.emit("llm:status", status_payload("error", engine.error()));
    for (const Cmd& c : queued) {
      if (std::holds_alternative<cmd::Unload>(c)) continue;
      app.emit(result_event(c), result_payload(job_id(c), fail(engine.error())));
    }
    return;
  }
  {
    auto models = std::make_unique<Models>(std::move(*engine), paths);
    running->store(true);
    app.emit("llm:status", status_payload("ready"));
    for (;;) {
      std::optional<Cmd> next = rx.recv();
      if (!next || std::holds_alternative<cmd::Unload>(*next)) break;
      app.emit("llm:status", status_payload("working"));
      Result<std::string> r = std::visit(
          [&](const auto& c) -> Result<std::string> {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, cmd::Translate>)
              return translate(app, *models, c);
            else if constexpr (std::is_same_v<T, cmd::Explain>)
              return explain(app, *models, c);
            else if constexpr (std::is_same_v<T, cmd::Summarize>)
              return summarize(app, *models, c);
            else
              return std::string();
          },
          *next);
      app.emit(result_event(*next), result_payload(job_id(*next), r));
      app.emit("llm:status", status_payload("ready"));
    }
    models.reset();  // contexts, then their models, then the engine reference
  }
  running->store(false);
  // Closed only now, so no new worker can set the flag before this one has cleared it. A job
  // that came in behind the unload is answered rather than dropped with the channel; from here
  // on a send fails and starts a new worker.
  auto leftover = rx.close_and_take();
  app.emit("llm:status", status_payload("unloaded"));
  for (const Cmd& c : leftover) {
    if (std::holds_alternative<cmd::Unload>(c)) continue;
    app.emit(result_event(c), result_payload(job_id(c), fail(std::string(kUnloadedFirst))));
  }
}

}  // namespace llm
