// The assistant's handle, its path and availability rules, and its six page commands.
#include "app_core/llm.hpp"

#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app_core/app_state.hpp"
#include "app_core/dispatch.hpp"
#include "app_core/llm_worker.hpp"
#include "app_core/models.hpp"
#include "app_core/settings.hpp"
#include "llm_engine/languages.hpp"
#include "platform/app_handle.hpp"
#include "platform/files.hpp"
#include "platform/panic.hpp"
#include "platform/utf8.hpp"

namespace fs = std::filesystem;

namespace llm {

namespace {

constexpr std::string_view kNoEngine =
    "The AI engine is not downloaded yet. Download it in Settings first";
constexpr std::string_view kNoTranslateModel =
    "The translation model is not downloaded yet. Download it in Settings first";
constexpr std::string_view kNoAssistantModel =
    "The summaries and explanations model is not downloaded yet. Download it in Settings first";
constexpr std::string_view kNoFiles = "AI model files not found — download them in Settings first";

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The "gpu" setting as the file holds it. Read straight from the file: the credential store,
// which a full settings load would ask for the API key, has nothing to say about it.
std::optional<bool> gpu_setting(const platform::AppHandle& app) {
  auto path = settings::file(app);
  if (!path) return std::nullopt;
  auto text = platform::files::read_whole(*path);
  if (!text) return std::nullopt;
  auto s = settings::parse(*text);
  return s ? s->gpu : std::nullopt;
}

const std::string* given(const std::optional<std::string>& s) { return s ? &*s : nullptr; }

// The refusal of a translation or an explanation carrying a text field above kMaxPageText.
std::optional<std::string> oversized(const Cmd& c) {
  std::vector<std::pair<std::string_view, const std::string*>> fields;
  if (const auto* t = std::get_if<cmd::Translate>(&c))
    fields = {{"text", &t->text},
              {"context", given(t->context)},
              {"source language", given(t->from)},
              {"target language", &t->lang}};
  else if (const auto* e = std::get_if<cmd::Explain>(&c))
    fields = {{"text", &e->text},
              {"context", given(e->context)},
              {"translation", given(e->translation)},
              {"language", given(e->lang)}};
  for (auto [what, s] : fields)
    if (s && s->size() > kMaxPageText)
      return fmt::format("The {} is too long for the AI model: {} bytes, at most {}", what,
                         s->size(), kMaxPageText);
  return std::nullopt;
}

}  // namespace

ojson to_json(const Availability& a) {
  return ojson{{"engine", a.engine},
               {"translate", a.translate},
               {"assistant", a.assistant},
               {"translateModel", a.translate_model},
               {"assistantModel", a.assistant_model}};
}

std::optional<fs::path> model_path(const platform::AppHandle& app, const char* env_var,
                                   std::string_view file_name) {
  if (const char* v = std::getenv(env_var)) {
    if (entry_exists(v)) return fs::path(v);
  } else if (auto dir = llm_dir(app)) {
    fs::path p = *dir / file_name;
    if (entry_exists(p)) return p;
  }
  if (auto root = models::dev_root()) {
    fs::path p = *root / "spike" / "llm" / file_name;
    if (entry_exists(p)) return p;
  }
  return std::nullopt;
}

Availability availability(const platform::AppHandle& app) {
  Availability a;
  a.engine = engine_dir(app).has_value();
  a.translate_model = model_path(app, "LLM_TRANSLATE_MODEL", kTranslateModelFile).has_value();
  a.assistant_model = model_path(app, "LLM_MODEL", kAssistantModelFile).has_value();
  a.translate = a.engine && (a.translate_model || a.assistant_model);
  a.assistant = a.engine && a.assistant_model;
  return a;
}

int32_t gpu_layers(const GpuInputs& in) {
  if (in.llm_gpu) return *in.llm_gpu == "0" ? 0 : -1;
  return in.gpu_backend && in.gpu_setting.value_or(true) ? -1 : 0;
}

Status Handle::send(platform::AppHandle& app, Cmd c) {
  const bool unload = std::holds_alternative<cmd::Unload>(c);
  if (!unload) {
    Availability a = availability(app);
    if (!a.engine) return fail(std::string(kNoEngine));
    if (std::holds_alternative<cmd::Translate>(c) && !a.translate)
      return fail(std::string(kNoTranslateModel));
    if (!std::holds_alternative<cmd::Translate>(c) && !a.assistant)
      return fail(std::string(kNoAssistantModel));
  }

  if (auto refusal = oversized(c)) return fail(std::move(*refusal));

  std::lock_guard lk(mu);
  if (tx) {
    auto sent = tx->send(std::move(c));
    if (sent) {
      // Nothing more goes to a worker that is unloading: the next job starts a new one.
      if (unload) tx.reset();
      return {};
    }
    c = std::move(sent.error());  // the worker has ended: its sender is dropped
    tx.reset();
  }
  if (unload) return {};

  EnginePaths paths;
  auto dir = engine_dir(app);
  if (!dir) return fail(std::string(kNoFiles));
  paths.engine_dir = *dir;
  paths.translate_model = model_path(app, "LLM_TRANSLATE_MODEL", kTranslateModelFile);
  paths.assistant_model = model_path(app, "LLM_MODEL", kAssistantModelFile);
  if (!paths.translate_model && !paths.assistant_model) return fail(std::string(kNoFiles));

  // The pack is CPU-only; a folder with a Vulkan or CUDA back end of ggml can offload.
  GpuInputs gpu;
  gpu.gpu_setting = gpu_setting(app);
  gpu.gpu_backend = llm_rs::find_lib(*dir, "ggml-vulkan") || llm_rs::find_lib(*dir, "ggml-cuda");
  if (const char* v = std::getenv("LLM_GPU"); v && utf8::valid(v)) gpu.llm_gpu = v;
  paths.gpu_layers = gpu_layers(gpu);

  auto [sender, receiver] = chan::channel<Cmd>();
  if (!sender.send(std::move(c))) return fail("worker channel closed");
  // The new worker waits for the one before it (unloading, or sending its last events) on its own
  // thread: the caller never waits, and the two workers' events keep their order. The thread it
  // waits for is handed over only once the new one runs: a body destroyed unrun must not take a
  // joinable thread with it (that would end the program), and the next start or `stop` joins it.
  auto before = std::make_shared<std::thread>(std::move(worker));
  auto started = start_worker([&app, paths = std::move(paths), rx = std::move(receiver),
                               flag = running, load = load_engine, before]() mutable {
    if (before->joinable()) before->join();
    run(app, std::move(paths), std::move(rx), std::move(flag), load);
  });
  if (!started) {
    worker = std::move(*before);
    return fail(fmt::format("The AI model could not start: {}", started.error()));
  }
  worker = std::move(*started);
  tx = std::move(sender);
  return {};
}

Result<std::thread> start_thread(std::move_only_function<void()> body) {
  return rt::try_spawn("", std::move(body));
}

void Handle::stop() {
  std::thread last;
  {
    std::lock_guard lk(mu);
    if (tx) (void)tx->send(cmd::Unload{});
    tx.reset();
    last = std::move(worker);
  }
  if (last.joinable()) last.join();
}

namespace {

using dispatch::Ctx;
using dispatch::Needs;
using dispatch::Reply;
using dispatch::Runs;

Reply done(const Status& st) {
  if (!st) return fail(st.error());
  return ojson(nullptr);
}

Reply send(Ctx& c, Cmd cmd) {
  auto state = c.app.try_state<AppState>();
  return done(state->llm_handle.send(c.app, std::move(cmd)));
}

Reply cmd_ai_status(Ctx& c) { return to_json(availability(c.app)); }

Reply cmd_translate_languages(Ctx&) {
  ojson rows = ojson::array();
  for (const auto& l : llm_rs::TRANSLATE_LANGUAGES) rows.push_back(ojson::array({l.code, l.name}));
  return rows;
}

Reply cmd_llm_translate(Ctx& c) {
  auto id = dispatch::args::unsigned_int(c, "id");
  if (!id) return fail(id.error());
  auto from = dispatch::args::text_or_null(c, "from");
  if (!from) return fail(from.error());
  auto lang = dispatch::args::text(c, "lang");
  if (!lang) return fail(lang.error());
  auto text = dispatch::args::text(c, "text");
  if (!text) return fail(text.error());
  auto context = dispatch::args::text_or_null(c, "context");
  if (!context) return fail(context.error());
  return send(c, cmd::Translate{*id, std::move(*text), std::move(*from), std::move(*lang),
                                std::move(*context)});
}

Reply cmd_llm_explain(Ctx& c) {
  auto id = dispatch::args::unsigned_int(c, "id");
  if (!id) return fail(id.error());
  auto text = dispatch::args::text(c, "text");
  if (!text) return fail(text.error());
  auto context = dispatch::args::text_or_null(c, "context");
  if (!context) return fail(context.error());
  auto translation = dispatch::args::text_or_null(c, "translation");
  if (!translation) return fail(translation.error());
  auto lang = dispatch::args::text_or_null(c, "lang");
  if (!lang) return fail(lang.error());
  return send(c, cmd::Explain{*id, std::move(*text), std::move(*context), std::move(*translation),
                              std::move(*lang)});
}

Reply cmd_llm_summarize(Ctx& c) {
  auto id = dispatch::args::unsigned_int(c, "id");
  if (!id) return fail(id.error());
  auto text = dispatch::args::text(c, "text");
  if (!text) return fail(text.error());
  // Counted before the send: a refused summary is still a summary asked for.
  c.app.try_state<AppState>()->telemetry_handle.track("summarize");
  return send(c, cmd::Summarize{*id, std::move(*text)});
}

Reply cmd_llm_unload(Ctx& c) { return send(c, cmd::Unload{}); }

constexpr dispatch::Command kCommands[] = {
    {"ai_status", Runs::Main, Needs::Nothing, &cmd_ai_status},
    {"translate_languages", Runs::Main, Needs::Nothing, &cmd_translate_languages},
    {"llm_translate", Runs::Main, Needs::State, &cmd_llm_translate},
    {"llm_explain", Runs::Main, Needs::State, &cmd_llm_explain},
    {"llm_summarize", Runs::Main, Needs::State, &cmd_llm_summarize},
    {"llm_unload", Runs::Main, Needs::State, &cmd_llm_unload},
};

}  // namespace

std::span<const dispatch::Command> commands() { return kCommands; }

}  // namespace llm
