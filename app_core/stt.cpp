#include "app_core/stt.hpp"

#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app_core/decode.hpp"
#include "app_core/diar.hpp"
#include "app_core/live_parakeet.hpp"
#include "app_core/whisper.hpp"
#include "app_core/whisper_live.hpp"
#include "app_core/words.hpp"
#include "parakeet/parakeet.hpp"
#include "platform/utf8.hpp"

namespace stt {

namespace fs = std::filesystem;

ojson to_json(const FileEvent& e) {
  return ojson{{"id", e.id},
               {"ok", e.ok},
               {"json", e.json ? ojson(*e.json) : ojson(nullptr)},
               {"error", e.error ? ojson(*e.error) : ojson(nullptr)}};
}

std::string current_panic_message() {
  rt::PanicInfo info = rt::describe_current_exception();
  return info.text_payload ? info.message : "unknown panic";
}

namespace {

std::mutex g_fault_mu;
std::function<void(std::string_view)> g_fault;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Paths compared component by component, so "a//b/" and "a/./b" name the same library.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  bool first = true;
  for (const auto& part : p) {
    if (part.empty() || (part == "." && !first)) continue;
    out.push_back(part);
    first = false;
  }
  return out;
}
bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

std::string shown(const fs::path& p) { return utf8::lossy(p.native()); }

}  // namespace

void fault_point(std::string_view label) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lk(g_fault_mu);
    hook = g_fault;
  }
  if (hook) hook(label);
}

Diarizer* ensure_diar(DiarCache& cache, const std::optional<fs::path>& wanted) {
  if (!wanted) return nullptr;
  if (cache.diarizer && cache.path && same_path(*cache.path, *wanted)) return cache.diarizer.get();
  auto loaded = Diarizer::load(*wanted, diar_rs::execution::ModelConfig{4, 1});
  if (!loaded) {
    std::fprintf(stderr, "[diar] speaker-label model failed to load: %s\n",
                 loaded.error().display().c_str());
    cache.reset();
    return nullptr;
  }
  cache.diarizer = std::make_unique<Diarizer>(std::move(*loaded));
  cache.path = *wanted;
  return cache.diarizer.get();
}

std::string label_file_words(Diarizer& diarizer, std::vector<float> samples, uint32_t rate,
                             std::string transcript_json) {
  auto failed = [](const std::string& why) {
    std::fprintf(stderr, "[diar] file labels failed: %s\n", why.c_str());
  };
  // Speaker labels are an extra: a failure while making them (memory running out on a long
  // recording included) costs the labels, never the transcript.
  try {
    diarizer.chunk_len = 124;
    // A statement of its own: the file's own samples are gone before the diarization starts.
    std::vector<float> samples_16k = to_16k_mono(std::move(samples), rate);
    auto segments = diarizer.diarize(std::move(samples_16k));
    if (!segments) {
      failed(segments.error().display());
      return transcript_json;
    }
    auto merged = diar::merge_words_json(transcript_json, *segments);
    if (!merged) return transcript_json;
    return std::move(*merged);
  } catch (const rt::Panic&) {
    throw;  // a fault of the program: the job's guard reports it and reloads the engine
  } catch (const std::exception& e) {
    failed(e.what());
  }
  return transcript_json;
}

namespace {

using Loaded = std::variant<parakeet_rs::Model, whisper::Engine>;

class SpeechWorker {
 public:
  SpeechWorker(platform::AppHandle& app, fs::path engine_library, fs::path model,
               std::optional<fs::path> fallback, chan::Receiver<Cmd> rx,
               std::shared_ptr<SharedStatus> status)
      : app_(app),
        library_(std::move(engine_library)),
        model_(std::move(model)),
        fallback_(std::move(fallback)),
        rx_(std::move(rx)),
        status_(std::move(status)) {}

  void run() {
    load();
    for (;;) {
      std::optional<Cmd> cmd = rx_.recv();
      if (!cmd) break;
      std::visit(Overloaded{[&](cmd::Start& c) { start(std::move(c)); },
                            [&](cmd::File& c) { file(std::move(c)); },
                            [&](cmd::Reload& c) { reload(std::move(c)); }},
                 *cmd);
    }
    loaded_.reset();
    diar_.reset();
  }

 private:
  void set(std::string state, std::optional<std::string> message = std::nullopt) {
    set_status(app_, *status_, std::move(state), std::move(message));
  }

  // The load sequence: the model's name picks the engine; a Parakeet failure may retry once
  // with the fallback library. Ends in the ready state (engine loaded) or the error state.
  void load() {
    for (;;) {
      set("loading");
      if (whisper::is_whisper_model(model_)) {
        finish(load_whisper());
        return;
      }
      Result<Loaded> r = load_parakeet();
      if (!r) {
        std::optional<fs::path> fb = std::exchange(fallback_, std::nullopt);
        if (fb && !same_path(*fb, library_)) {
          std::fprintf(stderr, "[stt] engine %s failed (%s); falling back to %s\n",
                       shown(library_).c_str(), r.error().c_str(), shown(*fb).c_str());
          library_ = std::move(*fb);
          continue;
        }
      }
      finish(std::move(r));
      return;
    }
  }

  Result<Loaded> load_whisper() {
    if (!utf8::valid(model_.native())) return fail("model path is not valid unicode");
    auto engine = whisper::Engine::load(model_);
    if (!engine)
      return fail(fmt::format("could not load the Tiny speech model: {}", engine.error()));
    return Loaded(std::move(*engine));
  }

  Result<Loaded> load_parakeet() {
    auto engine = parakeet_rs::Engine::load_library(library_);
    if (!engine) return fail(std::move(engine.error()));
    auto model = parakeet_rs::Model::load(std::move(*engine), model_);
    if (!model) return fail(std::move(model.error()));
    return Loaded(std::in_place_type<parakeet_rs::Model>, std::move(*model));
  }

  void finish(Result<Loaded> r) {
    if (r) {
      loaded_.emplace(std::move(*r));
      load_error_.clear();
      set("ready");
    } else {
      loaded_.reset();
      load_error_ = std::move(r.error());
      set("error", load_error_);
    }
  }

  void start(cmd::Start c) {
    if (!loaded_) {
      c.refuse(load_error_);
      set("error", load_error_);
      return;  // dropping the command closes its audio channel
    }
    auto r = guarded("live session", [&] {
      // The session owns the command, so a panic drops its audio channel while unwinding.
      cmd::Start session = std::move(c);
      fault_point("live session");
      if (auto* model = std::get_if<parakeet_rs::Model>(&*loaded_)) {
        // Only Parakeet sessions label speakers; a whisper session never loads the diarizer.
        Diarizer* diarizer = ensure_diar(diar_, session.diar_model);
        run_live_parakeet(app_, *model, std::move(session), *status_, {}, diarizer);
      } else {
        run_session_whisper(app_, *status_, std::get<whisper::Engine>(*loaded_),
                            std::move(session));
      }
    });
    if (r) return;
    // The back end's own listener stops the capture inside this emission, before the notice.
    app_.emit("stt:session-crashed", ojson(nullptr));
    app_.emit("stt:notice", ojson{{"message", kLiveCrashNotice}});
    recover();
  }

  void file(cmd::File c) {
    if (!loaded_) {
      app_.emit("file:result",
                to_json(FileEvent{c.id, false, std::nullopt, "engine not loaded: " + load_error_}));
      return;
    }
    const uint64_t id = c.id;
    auto r = guarded("file transcription", [&] { file_job(c); });
    if (r) return;
    app_.emit("file:result",
              to_json(FileEvent{id, false, std::nullopt, std::string(kFileCrashError)}));
    recover();
  }

  void file_job(const cmd::File& c) {
    Diarizer* diarizer = ensure_diar(diar_, c.diar_model);
    app_.emit("file:start", ojson{{"id", c.id}});
    set("transcribing");
    fault_point("file transcription");

    Result<std::string> transcript = [&]() -> Result<std::string> {
      auto* model = std::get_if<parakeet_rs::Model>(&*loaded_);
      // whisper.cpp takes 16 kHz: the file is converted while it is decoded, so the job never
      // holds the file's own samples as a whole.
      auto decoded = model ? decode::decode_file(c.path) : decode::decode_file_16k(c.path);
      if (!decoded) return fail(std::move(decoded.error()));
      std::string out;
      if (model) {
        // The Parakeet engine takes the file at its own rate; only speaker labels need 16 kHz.
        auto r = model->transcribe_batch_json(decoded->samples,
                                              static_cast<int>(decoded->sample_rate), c.lang);
        if (!r) return fail(std::move(r.error()));
        out = std::move(*r);
        if (diarizer) {
          // A very low rate makes many 16 kHz samples of few: the limit holds for them too.
          if (to_16k_length(decoded->samples.size(), decoded->sample_rate) > decode::kMaxSamples) {
            std::fprintf(stderr,
                         "[diar] file labels failed: audio clip too long for a single call\n");
          } else {
            out = label_file_words(*diarizer, std::move(decoded->samples), decoded->sample_rate,
                                   std::move(out));
          }
        }
      } else {
        std::vector<float> samples = std::move(decoded->samples);
        auto r = std::get<whisper::Engine>(*loaded_).transcribe(samples, c.lang, true);
        if (!r) return fail(std::move(r.error()));
        out = whisper::transcript_json(*r);
        if (diarizer) out = label_file_words(*diarizer, std::move(samples), 16000, std::move(out));
      }
      if (c.corrector) {
        if (auto fixed = fix_words_json(*c.corrector, out)) out = std::move(*fixed);
      }
      return out;
    }();

    if (transcript) {
      app_.emit("file:result", to_json(FileEvent{c.id, true, std::move(*transcript), {}}));
    } else {
      app_.emit("file:result",
                to_json(FileEvent{c.id, false, std::nullopt, std::move(transcript.error())}));
    }
    set("ready");
  }

  void reload(cmd::Reload c) {
    library_ = std::move(c.engine_library);
    model_ = std::move(c.model);
    loaded_.reset();  // the diarizer cache stays
    load();
  }

  // After a panic: nothing of the crashed job's engine or diarizer is trusted again.
  void recover() {
    diar_.reset();
    loaded_.reset();
    load();
  }

  platform::AppHandle& app_;
  fs::path library_;
  fs::path model_;
  std::optional<fs::path> fallback_;  // taken by the first Parakeet load failure
  chan::Receiver<Cmd> rx_;
  std::shared_ptr<SharedStatus> status_;
  std::optional<Loaded> loaded_;
  std::string load_error_;
  DiarCache diar_;
};

}  // namespace

void set_fault_hook(std::function<void(std::string_view)> hook) {
  std::lock_guard lk(g_fault_mu);
  g_fault = std::move(hook);
}

void run(platform::AppHandle& app, fs::path engine_library, fs::path model,
         std::optional<fs::path> fallback, chan::Receiver<Cmd> rx,
         std::shared_ptr<SharedStatus> status) {
  SpeechWorker(app, std::move(engine_library), std::move(model), std::move(fallback), std::move(rx),
               std::move(status))
      .run();
}

Worker spawn(platform::AppHandle& app, fs::path engine_library, fs::path model,
             std::optional<fs::path> fallback) {
  auto [tx, rx] = chan::channel<Cmd>();
  Worker worker{std::move(tx), std::make_shared<SharedStatus>()};
  rt::spawn("", [&app, engine_library = std::move(engine_library), model = std::move(model),
                 fallback = std::move(fallback), rx = std::move(rx),
                 status = worker.status]() mutable {
    run(app, std::move(engine_library), std::move(model), std::move(fallback), std::move(rx),
        std::move(status));
  }).detach();
  return worker;
}

}  // namespace stt
