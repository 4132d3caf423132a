#include "app_core/live_parakeet.hpp"

#include <memory>
#include <optional>
#include <string>

#include "app_core/inject.hpp"
#include "app_core/live_diar.hpp"
#include "app_core/stt_status.hpp"
#include "app_core/words.hpp"

namespace stt {
namespace {

// Hands the text to the injector and reports the first failure of the session.
void inject_piece(platform::AppHandle& app, inject::Injector& injector, bool& warned,
                  const std::string& text, bool boundary) {
  std::optional<std::string> failure;
  if (!text.empty()) {
    if (auto st = injector.push(text); !st) failure = st.error();
  }
  if (boundary) {
    if (auto st = injector.boundary(); !st && !failure) failure = st.error();
  }
  if (failure) warn_inject_failed(app, warned, *failure);
}

}  // namespace

void run_live_parakeet(platform::AppHandle& app, const parakeet_rs::Model& model, cmd::Start start,
                       SharedStatus& status, const LiveParakeetHooks& hooks, Diarizer* diarizer) {
  auto stream = model.begin_stream(start.lang);
  if (!stream) {
    start.refuse(stream.error());
    return set_status(app, status, "error", stream.error());
  }

  std::unique_ptr<inject::Injector> injector;
  if (start.mode) {
    auto made = inject::make(*start.mode == Mode::Pasted);
    if (!made) {
      start.refuse(made.error());
      return set_status(app, status, "error", made.error());
    }
    injector = std::move(*made);
  }
  bool inject_warned = false;

  parakeet_rs::LangTagFilter tags;
  std::optional<words::WordFix> vocab;
  if (start.corrector) vocab.emplace(*start.corrector);

  set_status(app, status, "listening", std::nullopt);
  // Joined when the session returns, also when the engine panics.
  std::optional<LiveDiarization> diar;
  if (diarizer) diar.emplace(*diarizer);

  uint64_t seq = 0;
  uint64_t total = 0;
  // The time of the last text; absent while `has_last_text` is false.
  bool has_last_text = false;
  std::chrono::steady_clock::time_point last_text{};

  while (auto chunk = start.audio.recv()) {
    if (diar) diar->on_chunk(*chunk);
    total += chunk->size();
    auto fed = stream->feed(*chunk);
    if (!fed) {
      // The rest of the audio is dropped with the channel; session control ends the capture.
      start.refuse(fed.error());
      set_status(app, status, "error", fed.error());
      break;
    }
    bool eou = fed->eou;
    std::string piece = tags.push(fed->text);

    std::string out;
    if (!vocab) {
      out = std::move(piece);
    } else {
      out = vocab->push(piece);
      if (eou) {
        out += vocab->take_tail();
        has_last_text = false;
      } else if (!out.empty()) {
        last_text = hooks.now();
        has_last_text = true;
      } else if (has_last_text) {
        auto now = hooks.now();
        // A clock that went back counts as no time passed.
        if (now >= last_text && now - last_text >= kVocabularyTailDelay) {
          out += vocab->take_tail();
          has_last_text = false;
        }
      }
    }

    if (injector && (!out.empty() || eou)) inject_piece(app, *injector, inject_warned, out, eou);
    if (!out.empty() || eou) emit_text(app, TextEvent{out, eou, seq});
    if (!out.empty()) {
      if (diar) diar->record_span(seq, total);
      ++seq;
    }
    if (eou && diar) diar->mark_boundary(total);
    if (diar) diar->emit_ready(app);
  }

  std::string final_text = tags.push(stream->finalize().value_or(std::string()));
  std::string tail = std::move(tags.pending);
  tags.pending.clear();
  final_text += tags.collapse(parakeet_rs::strip_lang_tags_no_trim(tail));
  if (vocab) {
    final_text = vocab->push(final_text);
    final_text += vocab->take_tail();
  }
  if (injector) {
    inject_piece(app, *injector, inject_warned, final_text, true);
    if (auto st = injector->finish(); !st) warn_inject_failed(app, inject_warned, st.error());
  }
  if (!final_text.empty()) {
    emit_text(app, TextEvent{final_text, false, seq});
    if (diar) diar->record_span(seq, total);
  }
  if (diar) diar->finish(app);

  set_status(app, status, "ready", std::nullopt);
  stream->reset();
}

}  // namespace stt
