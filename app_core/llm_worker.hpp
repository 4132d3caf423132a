// The language-model worker thread and what it runs: the model set that loads each model on the
// first job needing it, the translation, explanation and summary jobs, and the worker loop with
// its "llm:status" and result events.
//
// Everything here runs on the worker thread, one command at a time; nothing is shared with other
// threads but the running flag (an atomic) and the application handle's event delivery. The
// worker owns the engine reference and the model set; both are dropped when it ends, the engine
// libraries themselves stay open for the life of the process.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/llm.hpp"
#include "llm_engine/generate.hpp"
#include "platform/app_handle.hpp"
#include "platform/json.hpp"

namespace llm {

// "llm:status" payloads.
ojson status_payload(std::string_view state, const std::optional<std::string>& message = {});
// "llm:translated" / "llm:explained" / "llm:summary" payload.
ojson result_payload(uint64_t id, const Result<std::string>& r);

// What a job asks of the models: the worker's `Models`, or a recorder in tests.
class ModelSet {
 public:
  virtual ~ModelSet() = default;
  virtual bool has_translate_model() const = 0;
  // Makes the chosen model usable (loading it on first use, with a "loading" event).
  virtual Status get(platform::AppHandle& app, bool assistant) = 0;
  // Generation on a model `get` made usable.
  virtual Result<std::string> generate(bool assistant, std::string_view prompt,
                                       const llm_rs::GenParams& params) = 0;
};

// The worker's two model slots, each loaded by the first job that needs it and kept until the
// worker ends.
class Models final : public ModelSet {
 public:
  Models(llm_rs::EnginePtr engine, const EnginePaths& paths);
  bool has_translate_model() const override { return translate_model_.has_value(); }
  Status get(platform::AppHandle& app, bool assistant) override;
  Result<std::string> generate(bool assistant, std::string_view prompt,
                               const llm_rs::GenParams& params) override;
  // The loaded context of a slot (tests look at its tokens).
  llm_rs::Context* slot(bool assistant);

 private:
  llm_rs::EnginePtr engine_;
  std::optional<std::filesystem::path> translate_model_;
  std::optional<std::filesystem::path> assistant_model_;
  int32_t gpu_layers_;
  std::optional<llm_rs::Context> translate_;
  std::optional<llm_rs::Context> assistant_;
};

// ---- Jobs -------------------------------------------------------------------------------------

// The sampling of every assistant-model generation.
inline constexpr llm_rs::GenParams kAssistantSampling{
    .max_tokens = 512, .temperature = 0.2f, .top_k = 64, .top_p = 0.95f, .seed = 0x5EED};
// The longest text summarised in one generation; longer ones go in pieces.
inline constexpr size_t kSummaryPiece = 20000;

inline constexpr std::string_view DETECTION_CODES[] = {
    "ar", "bg", "bn", "ca", "cs", "da", "de", "el", "en", "es", "et", "fa", "fi", "fr", "gu", "he",
    "hi", "hr", "hu", "id", "it", "ja", "kn", "ko", "lt", "lv", "ml", "mr", "nl", "no", "pa", "pl",
    "pt", "ro", "ru", "sk", "sl", "sr", "sv", "ta", "te", "th", "tr", "uk", "ur", "vi", "zh", "zu"};

// L = min(max(B / 2, 128), 1024) for a text of B bytes.
size_t translation_budget(size_t text_bytes);
// The language of a text among DETECTION_CODES when detection is worth trying and confident.
std::optional<std::string> detect_source(std::string_view text);
// Trims, then drops leading lines made only of ASCII punctuation ("---").
std::string clean_translation(std::string_view output);
// The pieces a long summary is cut into (one piece when the text fits).
std::vector<std::string_view> summary_pieces(std::string_view text);

Result<std::string> translate(platform::AppHandle& app, ModelSet& models, const cmd::Translate& c);
Result<std::string> explain(platform::AppHandle& app, ModelSet& models, const cmd::Explain& c);
Result<std::string> summarize(platform::AppHandle& app, ModelSet& models, const cmd::Summarize& c);

// ---- Worker -----------------------------------------------------------------------------------

// The worker thread's body: loads the engine, then serves commands until Unload or until every
// sender is gone. `load` is the engine loader (tests wrap the real one). Whatever escapes a job or
// the load ends the worker, never silently: the panic is reported, the flag cleared, "error"
// sent, and the job in hand and every queued one answered with the reason.
void run(platform::AppHandle& app, EnginePaths paths, chan::Receiver<Cmd> rx,
         std::shared_ptr<std::atomic<bool>> running, EngineLoader load = &llm_rs::load_engine);

}  // namespace llm
