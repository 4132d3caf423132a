#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "app_core/llm.hpp"
#include "app_core/llm_worker.hpp"
#include "app_core/settings.hpp"
#include "llm_engine/languages.hpp"
#include "llm_engine/llama_api.hpp"
#include "platform/processors.hpp"
#include "tests/app_core/models_fixture.hpp"
#include "tests/support/llm_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using models_test::Env;

// Sets (or unsets) an environment variable for one test.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// ---- A stand-in engine ----------------------------------------------------------------------

// No library behind it: it notes what each model load and each context creation is given, and its
// model loads fail unless a test lets them succeed (no test here generates with it). Worker and
// handle tests run on it under ThreadSanitizer too.
struct FakeEngine {
  struct Load {
    std::string path;
    int32_t gpu_layers;
    bool operator==(const Load&) const = default;
  };
  struct Context {
    uint32_t n_ctx, n_batch;
    int32_t threads, threads_batch;
    bool operator==(const Context&) const = default;
  };
  static inline std::mutex mu;
  static inline std::vector<Load> loads;
  static inline std::vector<Context> contexts;
  static inline int engines = 0;
  static inline bool models_load = false;
  static inline int handle = 0;  // what the fake model and context pointers point at

  static void reset(bool models_load_too) {
    std::lock_guard lk(mu);
    loads.clear();
    contexts.clear();
    engines = 0;
    models_load = models_load_too;
  }
  static llama_model_params model_params() { return {}; }
  static llama_context_params context_params() { return {}; }
  static llama_model* load(const char* path, llama_model_params p) {
    std::lock_guard lk(mu);
    loads.push_back({path, p.n_gpu_layers});
    return models_load ? reinterpret_cast<llama_model*>(&handle) : nullptr;
  }
  static const llama_vocab* vocab(const llama_model*) { return nullptr; }
  static llama_context* init(llama_model*, llama_context_params p) {
    std::lock_guard lk(mu);
    contexts.push_back({p.n_ctx, p.n_batch, p.n_threads, p.n_threads_batch});
    return reinterpret_cast<llama_context*>(&handle);
  }
  static void free_context(llama_context*) {}
  static void free_model(llama_model*) {}
  static Result<llm_rs::EnginePtr> loader(const fs::path&) {
    {
      std::lock_guard lk(mu);
      ++engines;
    }
    auto e = std::make_shared<llm_rs::Engine>();
    e->llama_model_default_params = &model_params;
    e->llama_model_load_from_file = &load;
    e->llama_model_get_vocab = &vocab;
    e->llama_model_free = &free_model;
    e->llama_context_default_params = &context_params;
    e->llama_init_from_model = &init;
    e->llama_free = &free_context;
    return llm_rs::EnginePtr(std::move(e));
  }
};

// ---- Jobs against a recording model set ----------------------------------------------------

struct Generation {
  bool assistant;
  std::string prompt;
  llm_rs::GenParams params;
};

class Recorder : public llm::ModelSet {
 public:
  bool translate_model = true;
  std::optional<std::string> get_error;
  std::vector<std::string> outputs;  // answers in turn; the last one repeats
  std::vector<bool> got;
  std::vector<Generation> gens;

  bool has_translate_model() const override { return translate_model; }
  Status get(platform::AppHandle&, bool assistant) override {
    got.push_back(assistant);
    if (get_error) return fail(*get_error);
    return {};
  }
  Result<std::string> generate(bool assistant, std::string_view prompt,
                               const llm_rs::GenParams& p) override {
    gens.push_back({assistant, std::string(prompt), p});
    if (outputs.empty()) return std::string();
    std::string out = outputs.size() >= gens.size() ? outputs[gens.size() - 1] : outputs.back();
    if (out.starts_with("!")) return fail(out.substr(1));
    return out;
  }
};

class Jobs : public ::testing::Test {
 protected:
  testing_support::TempDir tmp;
  platform::RecordingApp app{tmp.path()};
  Recorder models;
};

std::string gemma(std::string_view from_name, std::string_view from, std::string_view to_name,
                  std::string_view to, std::string_view text) {
  return fmt::format(
      "<start_of_turn>user\nYou are a professional {0} ({1}) to {2} ({3}) translator. Your goal "
      "is to accurately convey the meaning and nuances of the original {0} text while adhering "
      "to {2} grammar, vocabulary, and cultural sensitivities.\nProduce only the {2} translation, "
      "without any additional explanations or commentary. Please translate the following {0} "
      "text into {2}:\n\n\n{4}<end_of_turn>\n<start_of_turn>model\n",
      from_name, from, to_name, to, text);
}

TEST_F(Jobs, TranslationModelRouteNamesSourceAndTarget) {
  struct Case {
    std::optional<std::string> from;
    std::string lang, text;
    std::string expected;
  };
  const Case cases[] = {
      {"German", "fr", " guten Tag ", gemma("German", "de", "French", "fr", "guten Tag")},
      {"de", "zh-TW", "hallo", gemma("German", "de", "Chinese", "zh-TW", "hallo")},
      {"AUTO", "en", "bonjour monde", gemma("English", "en", "English", "en", "bonjour monde")},
      {std::nullopt, "xx", "two words", gemma("English", "en", "English", "en", "two words")},
      {"", "de", "こんにちは", gemma("Japanese", "ja", "German", "de", "こんにちは")},
      {"auto", "en",
       "Der schnelle braune Fuchs springt über den faulen Hund und läuft dann weiter in den Wald",
       gemma("German", "de", "English", "en",
             "Der schnelle braune Fuchs springt über den faulen Hund und läuft dann weiter in "
             "den Wald")},
      {"Klingon", "en", "Ang mabilis na kayumangging soro ay tumalon sa tamad na aso ngayong araw",
       gemma("English", "en", "English", "en",
             "Ang mabilis na kayumangging soro ay tumalon sa tamad na aso ngayong araw")},
  };
  for (const Case& c : cases) {
    models.gens.clear();
    models.outputs = {"---\n  Hallo\n---"};
    auto r = llm::translate(app, models, {7, c.text, c.from, c.lang, "ignored context"});
    ASSERT_EQ(r, "Hallo\n---") << c.text;
    ASSERT_EQ(models.gens.size(), 1u);
    EXPECT_FALSE(models.gens[0].assistant);
    EXPECT_EQ(models.gens[0].prompt, c.expected) << c.text;
    EXPECT_EQ(models.gens[0].params.temperature, 0.0f);
  }
}

TEST_F(Jobs, AssistantRouteWithoutTheTranslationModel) {
  models.translate_model = false;
  models.outputs = {"  Bonjour \n"};
  auto system = [](std::string_view label) {
    return fmt::format(
        "You translate speech-transcript text to {}. The input may lack punctuation or contain "
        "disfluencies; translate the intended meaning naturally. When earlier lines are provided "
        "they are context only; do not translate them. Reply with only the translation of the "
        "final line, nothing else.",
        label);
  };
  ASSERT_EQ(llm::translate(app, models, {1, "hello", "de", "zh-TW", "  \n"}), "Bonjour");
  EXPECT_EQ(models.gens.back().prompt, llm_rs::gemma4_prompt(system("Chinese"), "hello"));
  ASSERT_TRUE(llm::translate(app, models, {2, "hello", std::nullopt, "xx", " a\nb "}));
  EXPECT_EQ(
      models.gens.back().prompt,
      llm_rs::gemma4_prompt(system("xx"),
                            "Earlier lines (context only):\na\nb\n\nTranslate this line:\nhello"));
  const auto& p = models.gens.back().params;
  EXPECT_TRUE(models.gens.back().assistant);
  EXPECT_EQ(p.temperature, 0.2f);
  EXPECT_EQ(p.top_k, 64);
  EXPECT_EQ(p.top_p, 0.95f);
  EXPECT_EQ(p.seed, 24301u);
  EXPECT_EQ(models.got, (std::vector<bool>{true, true}));
}

TEST_F(Jobs, TranslationBudgetAndCleanUp) {
  const std::pair<size_t, size_t> budgets[] = {{10, 128}, {40, 128}, {600, 300}, {5000, 1024}};
  for (auto [bytes, l] : budgets) EXPECT_EQ(llm::translation_budget(bytes), l) << bytes;
  models.outputs = {"x"};
  ASSERT_TRUE(llm::translate(app, models, {1, std::string(600, 'a'), "en", "de", std::nullopt}));
  EXPECT_EQ(models.gens.back().params.max_tokens, 300u);

  const std::pair<const char*, const char*> cleaned[] = {
      {"---\nword", "word"},     {"...", "..."},   {"word\n---", "word\n---"},
      {" -- \n\n!!\n  x ", "x"}, {"---\n", "---"}, {"a-\nb", "a-\nb"},
  };
  for (auto [in, out] : cleaned) EXPECT_EQ(llm::clean_translation(in), out) << in;
}

TEST_F(Jobs, ExplanationUserText) {
  const std::string system =
      "You explain lines from a speech transcript. Using the surrounding conversation for "
      "context, briefly explain what the line means, including idioms, references, and unusual "
      "terms. If a translation is given, also explain why its key words were chosen. Answer in a "
      "few short sentences, no preamble.";
  struct Case {
    llm::cmd::Explain c;
    std::string user;
  };
  const Case cases[] = {
      {{1, "break a leg", " we talked \n", " Hals- und Beinbruch ", "de"},
       "Conversation so far:\nwe talked\n\nExplain this line:\nbreak a leg\n\nIts German "
       "translation:\nHals- und Beinbruch"},
      {{2, "line", std::nullopt, "trad", std::nullopt},
       "Explain this line:\nline\n\nIts translation:\ntrad"},
      {{3, "line", " ", " ", "fr-CA"}, "Explain this line:\nline"},
      {{4, "line", std::nullopt, "t", "klingon"},
       "Explain this line:\nline\n\nIts klingon translation:\nt"},
  };
  models.outputs = {" An idiom. "};
  for (const Case& c : cases) {
    EXPECT_EQ(llm::explain(app, models, c.c), "An idiom.");
    EXPECT_EQ(models.gens.back().prompt, llm_rs::gemma4_prompt(system, c.user));
    EXPECT_EQ(models.gens.back().params.max_tokens, 512u);
  }
}

TEST_F(Jobs, SummaryPieces) {
  auto sizes = [](std::string_view text) {
    std::vector<size_t> out;
    for (auto p : llm::summary_pieces(text)) out.push_back(p.size());
    return out;
  };
  EXPECT_EQ(sizes(std::string(20000, 'a')), (std::vector<size_t>{20000}));
  EXPECT_EQ(sizes(std::string(20001, 'a')), (std::vector<size_t>{20000, 1}));
  std::string lf15 = std::string(30000, 'a');
  lf15[15000] = '\n';
  EXPECT_EQ(sizes(lf15), (std::vector<size_t>{15000, 15000}));
  std::string lf10 = lf15;
  lf10[15000] = 'a';
  lf10[10000] = '\n';
  EXPECT_EQ(sizes(lf10), (std::vector<size_t>{20000, 10000}));
  std::string cut = std::string(19999, 'a') + "é" + std::string(10, 'b');  // é at 19999..20000
  EXPECT_EQ(sizes(cut), (std::vector<size_t>{19999, 12}));
  EXPECT_EQ(llm::summary_pieces(lf15)[1].front(), '\n');  // the line feed starts the next piece
}

TEST_F(Jobs, LongSummariesAreReducedUntilTheyFitOneGeneration) {
  const std::string system =
      "You summarize transcripts. Reply with a concise summary as 3-6 markdown bullet points "
      "covering the key points, decisions, and action items. No preamble.";
  models.outputs = {" - one ", "- two", "- all"};
  EXPECT_EQ(llm::summarize(app, models, {5, std::string(20001, 'w')}), "- all");
  ASSERT_EQ(models.gens.size(), 3u);
  EXPECT_EQ(models.gens[2].prompt, llm_rs::gemma4_prompt(system, "- one\n- two\n"));

  // Partial summaries that together exceed one piece are summarised again, in pieces.
  models.gens.clear();
  models.outputs = {std::string(15000, 's')};
  ASSERT_TRUE(llm::summarize(app, models, {6, std::string(40000, 'w')}));
  // 2 pieces -> 30002 bytes of summaries -> 2 pieces again -> 30002 ... until a model's summary
  // is shorter than its piece; this one never is, so the collection is summarised once more.
  EXPECT_EQ(models.gens.size(), 2u + 2 + 1);

  models.gens.clear();
  models.outputs = {"- a", "!prompt too long: 9000 tokens for a 8192 token context"};
  EXPECT_EQ(llm::summarize(app, models, {7, std::string(50000, 'w')}).error(),
            "prompt too long: 9000 tokens for a 8192 token context");
  EXPECT_EQ(models.gens.size(), 2u);  // the first failure ends the job

  models.gens.clear();
  models.get_error = "model file missing";
  EXPECT_EQ(llm::summarize(app, models, {8, "x"}).error(), "model file missing");
  EXPECT_TRUE(models.gens.empty());
}

TEST(LanguageDetection, ConfidentLanguagesOfTheList) {
  struct Case {
    const char* text;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {"hello world", std::nullopt},  // two words: not worth asking
      {"こんにちは", "ja"},
      {"Der schnelle braune Fuchs springt über den faulen Hund", "de"},
      {"הוא הלך אל הבית שלו בערב ואכל ארוחת ערב עם המשפחה", "he"},
      {"Ang mabilis na kayumangging soro ay tumalon sa tamad na aso", std::nullopt},  // Tagalog
  };
  for (const Case& c : cases) EXPECT_EQ(llm::detect_source(c.text), c.code) << c.text;
}

// ---- Availability, the GPU choice and the handle's refusals --------------------------------

TEST(LlmPaths, GpuLayers) {
  struct Case {
    std::optional<std::string> env;
    bool backend;
    std::optional<bool> setting;
    int32_t layers;
  };
  const Case cases[] = {
      {"0", true, true, 0},
      {"false", false, false, -1},
      {"", false, std::nullopt, -1},
      {std::nullopt, false, true, 0},
      {std::nullopt, true, std::nullopt, -1},
      {std::nullopt, true, false, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(llm::gpu_layers({c.env, c.backend, c.setting}), c.layers)
        << c.env.value_or("unset") << c.backend;
}

class LlmHandle : public ::testing::Test {
 protected:
  Env env;
  fs::path llm = env.cfg / "llm";
  EnvVar dir{"LLM_DIR", std::nullopt}, model{"LLM_MODEL", std::nullopt},
      tmodel{"LLM_TRANSLATE_MODEL", std::nullopt}, gpu{"LLM_GPU", std::nullopt};
  void SetUp() override { env.state->llm_handle.tx.reset(); }
  // The worker sends its events through the fixture's application handle: `stop` unloads it and
  // returns once its thread has ended.
  void TearDown() override { env.state->llm_handle.stop(); }
  void install(bool engine, bool translate, bool assistant) {
    fs::create_directories(llm / "bin");
    if (engine) testing_support::write_file(llm / "bin" / "libllama.so", "");
    if (translate) testing_support::write_file(llm / llm::kTranslateModelFile, "");
    if (assistant) testing_support::write_file(llm / llm::kAssistantModelFile, "");
  }
  std::string refusal(const char* cmd, json args) {
    auto r = env.call(cmd, std::move(args));
    return r ? "null" : r.error();
  }
};

const json kTranslate = {
    {"id", 1}, {"from", nullptr}, {"lang", "de"}, {"text", "hi"}, {"context", nullptr}};
const json kExplain = {
    {"id", 2}, {"text", "hi"}, {"context", nullptr}, {"translation", nullptr}, {"lang", nullptr}};
const json kSummarize = {{"id", 3}, {"text", "hi"}};
constexpr const char* kNoEngine =
    "The AI engine is not downloaded yet. Download it in Settings first";
constexpr const char* kNoTranslate =
    "The translation model is not downloaded yet. Download it in Settings first";
constexpr const char* kNoAssistant =
    "The summaries and explanations model is not downloaded yet. Download it in Settings first";

TEST_F(LlmHandle, AvailabilityAndRefusals) {
  struct Case {
    bool engine, translate, assistant;
    const char* status;
    const char *t, *e, *s;  // refusals, nullptr when queued
  };
  const Case cases[] = {
      {false, false, false,
       R"({"engine":false,"translate":false,"assistant":false,"translateModel":false,"assistantModel":false})",
       kNoEngine, kNoEngine, kNoEngine},
      {true, false, true,
       R"({"engine":true,"translate":true,"assistant":true,"translateModel":false,"assistantModel":true})",
       nullptr, nullptr, nullptr},
      {true, true, false,
       R"({"engine":true,"translate":true,"assistant":false,"translateModel":true,"assistantModel":false})",
       nullptr, kNoAssistant, kNoAssistant},
      {false, true, true,
       R"({"engine":false,"translate":false,"assistant":false,"translateModel":true,"assistantModel":true})",
       kNoEngine, kNoEngine, kNoEngine},
      {true, false, false,
       R"({"engine":true,"translate":false,"assistant":false,"translateModel":false,"assistantModel":false})",
       kNoTranslate, kNoAssistant, kNoAssistant},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    fs::remove_all(llm);
    install(c.engine, c.translate, c.assistant);
    // A live worker takes every accepted job: the fixture's channel stands for it.
    auto [tx, rx] = chan::channel<llm::Cmd>();
    env.state->llm_handle.tx = tx;
    EXPECT_EQ(dump_compact(*env.call("ai_status")), c.status);
    EXPECT_EQ(refusal("llm_translate", kTranslate), c.t ? c.t : "null");
    EXPECT_EQ(refusal("llm_explain", kExplain), c.e ? c.e : "null");
    EXPECT_EQ(refusal("llm_summarize", kSummarize), c.s ? c.s : "null");
  }
}

TEST_F(LlmHandle, ModelVariableNamingAMissingFileHidesTheFolderCopy) {
  install(true, false, true);
  EnvVar m("LLM_MODEL", (env.tmp / "nowhere.gguf").string());
  EXPECT_FALSE(llm::availability(env.app).assistant_model);
}

TEST_F(LlmHandle, RefusedSummaryIsStillCountedAndUnloadWithoutWorkerDoesNothing) {
  auto [tx, rx] = chan::channel<telemetry::Msg>();
  env.state->telemetry_handle = telemetry::Telemetry::on_channel(std::move(tx));
  EXPECT_EQ(refusal("llm_summarize", kSummarize), kNoEngine);
  auto m = rx.try_recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<telemetry::msg::Track>(*m).event.e, "summarize");
  EXPECT_EQ(refusal("llm_unload", json::object()), "null");
  EXPECT_TRUE(env.app.events_named("llm:status").empty());
}

// Every row of the table (checked against the product's own list in languages_test.cpp), whole.
TEST_F(LlmHandle, TranslateLanguages) {
  auto r = env.call("translate_languages");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), std::size(llm_rs::TRANSLATE_LANGUAGES));
  for (size_t i = 0; i < r->size(); ++i)
    EXPECT_EQ(dump_compact((*r)[i]),
              fmt::format(R"(["{}","{}"])", llm_rs::TRANSLATE_LANGUAGES[i].code,
                          llm_rs::TRANSLATE_LANGUAGES[i].name));
  EXPECT_EQ(dump_compact((*r)[5]), R"x(["zh-TW","Chinese (Traditional)"])x");
}

TEST_F(LlmHandle, PageTextAboveTheCapIsRefusedBeforeItReachesAModel) {
  install(true, true, true);
  auto [tx, rx] = chan::channel<llm::Cmd>();
  env.state->llm_handle.tx = tx;
  const std::string max(llm::kMaxPageText, 'a'), over(llm::kMaxPageText + 1, 'a');
  auto with = [](json args, const char* key, const std::string& value) {
    args[key] = value;
    return args;
  };
  auto refused = [](const char* what) {
    return fmt::format("The {} is too long for the AI model: 65537 bytes, at most 65536", what);
  };
  struct Case {
    const char* cmd;
    json args;
    std::string answer;
  };
  const Case cases[] = {
      {"llm_translate", with(kTranslate, "text", max), "null"},
      {"llm_translate", with(kTranslate, "text", over), refused("text")},
      {"llm_translate", with(kTranslate, "context", over), refused("context")},
      {"llm_translate", with(kTranslate, "from", over), refused("source language")},
      {"llm_translate", with(kTranslate, "lang", over), refused("target language")},
      {"llm_explain", with(kExplain, "text", max), "null"},
      {"llm_explain", with(kExplain, "text", over), refused("text")},
      {"llm_explain", with(kExplain, "context", over), refused("context")},
      {"llm_explain", with(kExplain, "translation", over), refused("translation")},
      {"llm_explain", with(kExplain, "lang", over), refused("language")},
      {"llm_summarize", with(kSummarize, "text", over), "null"},  // summarised in pieces
  };
  size_t accepted = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(c.cmd, c.args), c.answer) << c.cmd << " " << c.args.dump().substr(0, 60);
    if (c.answer == "null") ++accepted;
  }
  size_t queued = 0;
  while (rx.try_recv()) ++queued;
  EXPECT_EQ(queued, accepted);
}

// ---- The worker and the handle on a stand-in engine ------------------------------------------

std::vector<std::string> sequence(const platform::RecordingApp& app);

TEST(LlmModels, EachModelOpensOnceWithItsContextSizeThreadsAndGpuLayers) {
  testing_support::TempDir d;
  platform::RecordingApp app{d.path()};
  testing_support::write_file(d / "t.gguf", "");
  testing_support::write_file(d / "a.gguf", "");
  auto engine = FakeEngine::loader(d.path());
  ASSERT_TRUE(engine);
  const int32_t t = llm_rs::thread_count(platform::usable_processors());
  for (int32_t gpu : {-1, 0}) {
    SCOPED_TRACE(gpu);
    FakeEngine::reset(true);
    app.clear();
    llm::Models m(*engine, {d.path(), d / "t.gguf", d / "a.gguf", gpu});
    for (bool assistant : {true, false, true, false}) ASSERT_TRUE(m.get(app, assistant));
    EXPECT_EQ(FakeEngine::loads, (std::vector<FakeEngine::Load>{{(d / "a.gguf").string(), gpu},
                                                                {(d / "t.gguf").string(), gpu}}));
    EXPECT_EQ(FakeEngine::contexts,
              (std::vector<FakeEngine::Context>{{8192, 512, t, t}, {4096, 512, t, t}}));
    EXPECT_EQ(sequence(app), (std::vector<std::string>{"loading", "loading"}));
  }

  // A FIFO at the model path would keep the library waiting for a writer: refused unopened.
  ASSERT_EQ(mkfifo((d / "fifo.gguf").c_str(), 0600), 0);
  FakeEngine::reset(true);
  llm::Models m(*engine, {d.path(), d / "fifo.gguf", std::nullopt, 0});
  EXPECT_EQ(m.get(app, false).error(), "failed to load model " + (d / "fifo.gguf").string());
  EXPECT_EQ(m.get(app, true).error(), "model file missing");
  EXPECT_TRUE(FakeEngine::loads.empty());
}

TEST_F(LlmHandle, TheGpuChoiceReachesTheModelLoad) {
  struct Case {
    std::optional<std::string> llm_gpu;
    const char* backend;  // a GPU back end of ggml in the engine folder, or none
    std::optional<bool> setting;
    int32_t layers;
  };
  const Case cases[] = {
      {std::nullopt, nullptr, std::nullopt, 0},
      {std::nullopt, "ggml-vulkan", std::nullopt, -1},
      {std::nullopt, "ggml-cuda", true, -1},
      {std::nullopt, "ggml-vulkan", false, 0},
      {"0", "ggml-vulkan", true, 0},
      {"", nullptr, false, -1},
      {"false", nullptr, std::nullopt, -1},
      {"\xFF", "ggml-vulkan", std::nullopt, -1},  // not text: as if unset
      {"\xFF", nullptr, std::nullopt, 0},
  };
  env.state->llm_handle.load_engine = &FakeEngine::loader;
  const fs::path engine = env.tmp / "engine", model = env.tmp / "t.gguf";
  EnvVar d("LLM_DIR", engine.string()), m("LLM_TRANSLATE_MODEL", model.string());
  testing_support::write_file(model, "");
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.llm_gpu.value_or("unset"), c.backend ? c.backend : "-",
                             c.setting ? *c.setting : -1));
    fs::remove_all(engine);
    fs::create_directories(engine);
    testing_support::write_file(engine / "libllama.so", "");
    if (c.backend) testing_support::write_file(engine / fmt::format("lib{}.so", c.backend), "");
    settings::Settings s;
    s.gpu = c.setting;
    ASSERT_TRUE(settings::save(env.app, s));
    EnvVar gpu_var("LLM_GPU", c.llm_gpu);
    FakeEngine::reset(false);
    ASSERT_EQ(refusal("llm_translate", kTranslate), "null");
    env.state->llm_handle.stop();  // the job is answered before the worker ends
    ASSERT_EQ(FakeEngine::loads.size(), 1u);
    EXPECT_EQ(FakeEngine::loads[0].gpu_layers, c.layers);
  }
}

std::string failed(const char* event, uint64_t id, const std::string& error) {
  return fmt::format(R"({} {{"id":{},"ok":false,"text":null,"error":"{}"}})", event, id, error);
}

TEST_F(LlmHandle, AJobBehindAnUnloadRunsOnANewWorkerOnceTheFirstHasEnded) {
  env.state->llm_handle.load_engine = &FakeEngine::loader;
  FakeEngine::reset(false);
  install(true, true, false);
  json second = kTranslate;
  second["id"] = 4;
  ASSERT_EQ(refusal("llm_translate", kTranslate), "null");
  ASSERT_EQ(refusal("llm_unload", json::object()), "null");
  ASSERT_EQ(refusal("llm_translate", second), "null");
  ASSERT_EQ(refusal("llm_unload", json::object()), "null");
  ASSERT_EQ(refusal("llm_unload", json::object()), "null");  // no worker: nothing happens
  env.state->llm_handle.stop();
  const std::string e = "failed to load model " + (llm / llm::kTranslateModelFile).string();
  EXPECT_EQ(sequence(env.app),
            (std::vector<std::string>{"loading", "ready", "working", "loading",
                                      failed("llm:translated", 1, e), "ready", "unloaded",
                                      "loading", "ready", "working", "loading",
                                      failed("llm:translated", 4, e), "ready", "unloaded"}));
  EXPECT_EQ(FakeEngine::engines, 2);
  EXPECT_FALSE(env.state->llm_handle.running->load());
}

// The system refuses the thread of the worker a job needs (EAGAIN at the thread limit): that job
// fails with the reason, and the previous worker's thread stays to be joined.
TEST_F(LlmHandle, AWorkerThatCannotStartFailsItsJobAndKeepsThePreviousThread) {
  auto& handle = env.state->llm_handle;
  handle.load_engine = &FakeEngine::loader;
  FakeEngine::reset(false);
  install(true, true, false);
  json second = kTranslate, third = kTranslate;
  second["id"] = 4;
  third["id"] = 5;
  ASSERT_EQ(refusal("llm_translate", kTranslate), "null");
  ASSERT_EQ(refusal("llm_unload", json::object()), "null");  // the next job needs a new worker
  handle.start_worker = [](std::move_only_function<void()>) -> Result<std::thread> {
    return fail(std::error_code(EAGAIN, std::generic_category()).message());
  };
  EXPECT_EQ(refusal("llm_translate", second),
            "The AI model could not start: Resource temporarily unavailable");
  EXPECT_TRUE(handle.worker.joinable());  // the first worker's, never dropped while joinable
  handle.start_worker = &llm::start_thread;
  ASSERT_EQ(refusal("llm_translate", third), "null");
  handle.stop();
  const std::string e = "failed to load model " + (llm / llm::kTranslateModelFile).string();
  EXPECT_EQ(sequence(env.app),
            (std::vector<std::string>{"loading", "ready", "working", "loading",
                                      failed("llm:translated", 1, e), "ready", "unloaded",
                                      "loading", "ready", "working", "loading",
                                      failed("llm:translated", 5, e), "ready", "unloaded"}));
}

TEST_F(LlmHandle, TwoJobsSentFromTwoThreadsAtOnceShareOneWorker) {
  env.state->llm_handle.load_engine = &FakeEngine::loader;
  FakeEngine::reset(false);
  install(true, true, false);
  std::latch start(1);
  Status a, b;
  auto job = [&](uint64_t id, Status& out) {
    start.wait();
    out = env.state->llm_handle.send(env.app, llm::cmd::Translate{id, "hi", {}, "de", {}});
  };
  std::thread ta(job, 1, std::ref(a)), tb(job, 2, std::ref(b));
  start.count_down();
  ta.join();
  tb.join();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  env.state->llm_handle.stop();
  EXPECT_EQ(FakeEngine::engines, 1);
  const std::string e = "failed to load model " + (llm / llm::kTranslateModelFile).string();
  auto seq = sequence(env.app);
  ASSERT_EQ(seq.size(), 11u) << testing::PrintToString(seq);
  const std::string first = failed("llm:translated", 1, e), second = failed("llm:translated", 2, e);
  const bool one_first = seq[4] == first;
  EXPECT_EQ(seq, (std::vector<std::string>{
                     "loading", "ready", "working", "loading", one_first ? first : second, "ready",
                     "working", "loading", one_first ? second : first, "ready", "unloaded"}));
}

TEST_F(LlmHandle, AnExceptionEndsTheWorkerWithEveryJobAnsweredAndTheNextJobStartsAnother) {
  // A listener that throws on "working", as a job that ran out of memory would.
  std::atomic<bool> armed{true};
  env.app.listen("llm:status", [&](const ojson& p) {
    if (p["state"] == "working" && armed.exchange(false)) throw std::runtime_error("out of luck");
  });
  const std::string why = "the AI worker stopped: out of luck";
  FakeEngine::reset(false);
  testing_support::write_file(env.tmp / "t.gguf", "");
  auto running = std::make_shared<std::atomic<bool>>(false);
  {
    auto [tx, rx] = chan::channel<llm::Cmd>();
    (void)tx.send(llm::cmd::Translate{1, "hi", {}, "de", {}});
    (void)tx.send(llm::cmd::Summarize{3, "x"});
    (void)tx.send(llm::cmd::Explain{5, "x", {}, {}, {}});
    tx.reset();
    llm::run(env.app, {env.tmp.path(), env.tmp / "t.gguf", std::nullopt, 0}, std::move(rx), running,
             &FakeEngine::loader);
  }
  EXPECT_EQ(sequence(env.app),
            (std::vector<std::string>{
                "loading", "ready", "working", "error", failed("llm:translated", 1, why),
                failed("llm:summary", 3, why), failed("llm:explained", 5, why)}));
  auto statuses = env.app.events_named("llm:status");
  EXPECT_EQ(dump_compact(statuses.back().payload), R"({"state":"error","message":")" + why + "\"}");
  EXPECT_FALSE(running->load());

  // Through the handle: the dead worker's queue refuses the next job, which starts a new worker.
  env.app.clear();
  armed = true;
  env.state->llm_handle.load_engine = &FakeEngine::loader;
  install(true, true, false);
  ASSERT_EQ(refusal("llm_translate", kTranslate), "null");
  ASSERT_GE(env.app.wait_for("llm:translated", std::chrono::seconds(60)), 0);
  json second = kTranslate;
  second["id"] = 4;
  ASSERT_EQ(refusal("llm_translate", second), "null");
  env.state->llm_handle.stop();
  const std::string e = "failed to load model " + (llm / llm::kTranslateModelFile).string();
  EXPECT_EQ(
      sequence(env.app),
      (std::vector<std::string>{"loading", "ready", "working", "error",
                                failed("llm:translated", 1, why), "loading", "ready", "working",
                                "loading", failed("llm:translated", 4, e), "ready", "unloaded"}));
  EXPECT_EQ(FakeEngine::engines, 3);  // the run above, then two workers of the handle
}

// ---- The worker on the real engine -----------------------------------------------------------

std::vector<std::string> sequence(const platform::RecordingApp& app) {
  std::vector<std::string> out;
  for (const auto& e : app.events()) {
    if (e.name == "llm:status")
      out.push_back(e.payload["state"].get<std::string>());
    else if (e.name.starts_with("llm:"))
      out.push_back(fmt::format("{} {}", e.name, dump_compact(e.payload)));
  }
  return out;
}

TEST_F(LlmHandle, AnEngineThatFailsToLoadAnswersEveryQueuedJob) {
  fs::create_directories(env.tmp / "empty");
  EnvVar d("LLM_DIR", (env.tmp / "empty").string());
  install(false, true, true);
  ASSERT_EQ(refusal("llm_translate", kTranslate), "null");
  ASSERT_EQ(refusal("llm_summarize", kSummarize), "null");
  env.state->llm_handle.stop();
  const std::string e = "libggml.so not found in " + (env.tmp / "empty").string();
  for (const auto& ev : env.app.events_named("llm:status")) {
    if (ev.payload["state"] == "error") {
      EXPECT_EQ(dump_compact(ev.payload), R"({"state":"error","message":")" + e + "\"}");
    }
  }
  // The second job either joined the failing worker's queue or, when that worker had already
  // closed it, started a worker of its own that failed the same way, after the first had ended.
  const std::string t = failed("llm:translated", 1, e), s = failed("llm:summary", 3, e);
  auto seq = sequence(env.app);
  EXPECT_TRUE(seq == (std::vector<std::string>{"loading", "error", t, s}) ||
              seq == (std::vector<std::string>{"loading", "error", t, "loading", "error", s}))
      << testing::PrintToString(seq);
  EXPECT_FALSE(env.state->llm_handle.running->load());
}

class LlamaWorker : public LlmHandle {
 protected:
  void SetUp() override {
    SKIP_REAL_ENGINE_UNDER_TSAN();
    LlmHandle::SetUp();
  }
  EnvVar dir2{"LLM_DIR", llm_fixtures::engine_dir().string()};
  EnvVar tm{"LLM_TRANSLATE_MODEL", llm_fixtures::model("translate").string()};
  EnvVar am{"LLM_MODEL", llm_fixtures::model("assistant").string()};
};

TEST_F(LlamaWorker, JobsStartOneWorkerThatLoadsEachModelOnce) {
  ASSERT_EQ(refusal("llm_translate", kTranslate), "null");
  ASSERT_EQ(refusal("llm_translate", kTranslate), "null");  // queued behind the first
  ASSERT_EQ(refusal("llm_explain", kExplain), "null");
  ASSERT_EQ(refusal("llm_unload", json::object()), "null");
  ASSERT_GE(env.app.wait_for("llm:status", std::chrono::seconds(240), 0,
                             [](const ojson& p) { return p["state"] == "unloaded"; }),
            0);
  const std::string t = R"(llm:translated {"id":1,"ok":true,"text":"Hallo Welt","error":null})";
  EXPECT_EQ(
      sequence(env.app),
      (std::vector<std::string>{
          "loading", "ready", "working", "loading", t, "ready", "working", t, "ready", "working",
          "loading", R"(llm:explained {"id":2,"ok":true,"text":"- The point.","error":null})",
          "ready", "unloaded"}));
  EXPECT_FALSE(env.state->llm_handle.running->load());

  // The next job starts a new worker.
  env.app.clear();
  ASSERT_EQ(refusal("llm_summarize", kSummarize), "null");
  ASSERT_GE(env.app.wait_for("llm:summary", std::chrono::seconds(240)), 0);
  EXPECT_TRUE(env.state->llm_handle.running->load());
  auto summary = env.app.events_named("llm:summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(dump_compact(summary[0].payload),
            R"({"id":3,"ok":true,"text":"- The point.","error":null})");
}

// The real pack's folder with a FIFO in place of one library its loading opens: the two the
// binding opens, the one libggml.so needs, a CPU variant and a back end ggml opens by its plain
// name. The loader would wait on any of them for a writer; the job fails at once instead.
TEST_F(LlamaWorker, AFifoAnywhereInThePacksLoadChainFailsTheJobWithoutWaiting) {
  const fs::path real = llm_fixtures::engine_dir();
  for (const char* name : {"libggml.so", "libggml-base.so", "libllama.so", "libggml-cpu-x64.so",
                           "libggml-vulkan.so"}) {
    SCOPED_TRACE(name);
    const fs::path dir = env.tmp / fmt::format("engine-{}", name);
    fs::create_directories(dir);
    for (const auto& entry : fs::directory_iterator(real))
      if (entry.path().filename() != name)
        fs::create_symlink(entry.path(), dir / entry.path().filename());
    ASSERT_EQ(mkfifo((dir / name).c_str(), 0600), 0);
    llm_fixtures::FifoWatchdog guard(dir / name);
    EnvVar d("LLM_DIR", dir.string());
    env.app.clear();
    ASSERT_EQ(refusal("llm_translate", kTranslate), "null");
    env.state->llm_handle.stop();
    EXPECT_FALSE(guard.fired());
    const std::string e = "failed to load " + (dir / name).string() + ": not a regular file";
    EXPECT_EQ(sequence(env.app),
              (std::vector<std::string>{"loading", "error", failed("llm:translated", 1, e)}));
  }
}

TEST_F(LlamaWorker, WorkerEventsForUnloadFirstAndForAMissingModel) {
  testing_support::TempDir d;
  platform::RecordingApp app{d.path()};
  auto running = std::make_shared<std::atomic<bool>>(false);
  {
    auto [tx, rx] = chan::channel<llm::Cmd>();
    (void)tx.send(llm::cmd::Summarize{9, "x"});
    (void)tx.send(llm::cmd::Unload{});
    llm::run(app, {llm_fixtures::engine_dir(), llm_fixtures::model("translate"), std::nullopt, 0},
             std::move(rx), running);
  }
  EXPECT_EQ(sequence(app),
            (std::vector<std::string>{
                "loading", "ready", "working",
                R"(llm:summary {"id":9,"ok":false,"text":null,"error":"model file missing"})",
                "ready", "unloaded"}));
  // A model file that cannot be loaded fails its job; a closed channel ends the worker like
  // Unload.
  app.clear();
  {
    auto [tx, rx] = chan::channel<llm::Cmd>();
    (void)tx.send(llm::cmd::Summarize{10, "x"});
    tx.reset();
    testing_support::write_file(d / "broken.gguf", "no model");
    llm::run(app, {llm_fixtures::engine_dir(), std::nullopt, d / "broken.gguf", 0}, std::move(rx),
             running);
  }
  EXPECT_EQ(sequence(app),
            (std::vector<std::string>{
                "loading", "ready", "working", "loading",
                failed("llm:summary", 10, "failed to load model " + (d / "broken.gguf").string()),
                "ready", "unloaded"}));
  EXPECT_FALSE(running->load());
}

// libllama binds its ggml references by name: a program that exported the whisper.cpp copy of
// ggml linked into it would capture them.
TEST(Programs, ExportNoGgmlSymbols) {
  for (const char* exe : {"murmurline", "murmurline-headless", "app_core_tests"}) {
    fs::path p = fs::path(MM_BINARY_DIR) / "bin" / exe;
    ASSERT_TRUE(fs::exists(p)) << p;
    std::string cmd = fmt::format("nm -D --defined-only '{}'", p.string());
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    std::array<char, 4096> buf{};
    while (size_t n = fread(buf.data(), 1, buf.size(), f)) out.append(buf.data(), n);
    EXPECT_EQ(pclose(f), 0) << exe;
    for (const char* prefix : {" ggml_", " gguf_", " llama_", " whisper_"})
      EXPECT_EQ(out.find(prefix), std::string::npos) << exe << " exports" << prefix;
  }
}

}  // namespace
