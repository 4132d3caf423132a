#include "llm_engine/generate.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "llm_engine/llama_api.hpp"
#include "tests/support/llm_fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

TEST(Generate, ThreadCountFollowsTheProcessorCount) {
  const std::pair<unsigned, int32_t> cases[] = {{1, 1},  {2, 2},   {4, 4},   {8, 4},
                                                {10, 5}, {24, 12}, {40, 16}, {0, 4}};
  for (auto [n, t] : cases) EXPECT_EQ(llm_rs::thread_count(n), t) << n;
  EXPECT_GE(llm_rs::usable_processors(), 1u);
}

// The engine with its decode and sequence-removal entries wrapped: every decoded token is
// counted, and a test can make either entry fail.
struct Wrapped {
  static inline const llm_rs::Engine* real = nullptr;
  static inline size_t decoded = 0;
  static inline int decode_rc = 0;
  static inline bool seq_rm_fails = false;
  static int32_t decode(llama_context* c, llama_batch b) {
    if (decode_rc != 0) return decode_rc;
    decoded += static_cast<size_t>(b.n_tokens);
    return real->llama_decode(c, b);
  }
  static bool seq_rm(llama_memory_t m, llama_seq_id s, llama_pos p0, llama_pos p1) {
    if (seq_rm_fails) return false;
    return real->llama_memory_seq_rm(m, s, p0, p1);
  }
};

class LlamaGenerate : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_REAL_ENGINE_UNDER_TSAN();
    auto e = llm_rs::load_engine(llm_fixtures::engine_dir());
    ASSERT_TRUE(e) << e.error();
    real_ = *e;
    auto w = std::make_shared<llm_rs::Engine>(*real_);
    w->llama_decode = &Wrapped::decode;
    w->llama_memory_seq_rm = &Wrapped::seq_rm;
    Wrapped::real = real_.get();
    Wrapped::decoded = 0;
    Wrapped::decode_rc = 0;
    Wrapped::seq_rm_fails = false;
    engine_ = w;
  }
  llm_rs::Context open(const std::string& model, uint32_t n_ctx = 256) {
    auto c = llm_rs::Context::open(engine_, llm_fixtures::model(model),
                                   {.n_ctx = n_ctx, .n_batch = 512, .threads = 2});
    EXPECT_TRUE(c) << c.error();
    return std::move(*c);
  }
  llm_rs::EnginePtr real_, engine_;
};

const llm_rs::GenParams kGreedy{.max_tokens = 64};
const llm_rs::GenParams kSampled{
    .max_tokens = 64, .temperature = 0.2f, .top_k = 64, .top_p = 0.95f, .seed = 0x5EED};

TEST_F(LlamaGenerate, TheScriptedAnswerGreedyAndSampled) {
  auto c = open("translate");
  EXPECT_EQ(c.generate("<start_of_turn>user\nhi<end_of_turn>\n<start_of_turn>model\n", kGreedy),
            "---\nHallo Welt");
  EXPECT_EQ(c.generate("<|turn>user\nable back<turn|>\n<|turn>model\n", kSampled),
            "---\nHallo Welt");
  EXPECT_EQ(open("silent").generate("x\n", kGreedy), "");  // end of generation first: empty
}

TEST_F(LlamaGenerate, APromptSharingItsStartDecodesOnlyTheRest) {
  auto c = open("translate");
  const std::string a = "able back call dark\n", b = "able back each fact game\n";
  ASSERT_TRUE(c.generate(a, kGreedy));
  const size_t n = c.tokens().size();  // <bos> + 4 words + line feed
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(Wrapped::decoded, n + 3);  // the prompt, then each answer token but the end
  Wrapped::decoded = 0;
  ASSERT_EQ(c.generate(a, kGreedy), "---\nHallo Welt");
  EXPECT_EQ(Wrapped::decoded, 1u + 3);  // the same prompt: only its last token again
  Wrapped::decoded = 0;
  ASSERT_EQ(c.generate(b, kGreedy), "---\nHallo Welt");
  EXPECT_EQ(Wrapped::decoded, (c.tokens().size() - 3) + 3);  // <bos> able back are kept

  // Memory that cannot drop a partial sequence is cleared and the whole prompt decoded.
  Wrapped::seq_rm_fails = true;
  Wrapped::decoded = 0;
  ASSERT_EQ(c.generate(a, kGreedy), "---\nHallo Welt");
  EXPECT_EQ(Wrapped::decoded, n + 3);
}

TEST_F(LlamaGenerate, PromptLengthAgainstTheContext) {
  auto c = open("cycle", 128);
  const size_t n_ctx = c.n_ctx();
  // <bos>, then one byte token per "x", then the line feed.
  auto prompt = [](size_t tokens) { return std::string(tokens - 2, 'x') + "\n"; };
  EXPECT_EQ(c.generate(prompt(n_ctx - 8), kGreedy).error(),
            fmt::format("prompt too long: {} tokens for a {} token context", n_ctx - 8, n_ctx));
  EXPECT_EQ(c.generate(prompt(n_ctx - 9), kGreedy), "Q1");  // a budget of one token
  EXPECT_EQ(c.generate("x\n", {.max_tokens = 5}), "Q1Q2Q1Q2Q1");
  EXPECT_EQ(c.generate(std::string("x\0y", 3), kGreedy).error(), "prompt contains NUL byte");
}

TEST_F(LlamaGenerate, AnAnswerCutInsideACharacterKeepsWhatCameBefore) {
  auto c = open("split");
  EXPECT_EQ(c.generate("x\n", {.max_tokens = 2}), "ok");
  EXPECT_EQ(c.generate("x\n", {.max_tokens = 3}), "ok\xC3\xA9");
  EXPECT_EQ(open("badbyte").generate("x\n", kGreedy).error(),
            "model produced invalid UTF-8 at end of output");
}

TEST_F(LlamaGenerate, AFailedPromptDecodeForgetsThePrompt) {
  auto c = open("translate");
  ASSERT_TRUE(c.generate("able back\n", kGreedy));
  Wrapped::decode_rc = 2;
  EXPECT_EQ(c.generate("able back call\n", kGreedy).error(),
            "llama_decode failed on prompt (rc 2)");
  EXPECT_TRUE(c.tokens().empty());
  Wrapped::decode_rc = 0;
  Wrapped::decoded = 0;
  EXPECT_EQ(c.generate("able back call\n", kGreedy), "---\nHallo Welt");
  EXPECT_EQ(Wrapped::decoded, c.tokens().size() + 3);  // from scratch
}

TEST_F(LlamaGenerate, ModelFilesThatCannotBeLoaded) {
  testing_support::TempDir d;
  testing_support::write_file(d / "not.gguf", "this is not a model");
  auto r = llm_rs::Context::open(engine_, d / "not.gguf", {.n_ctx = 256});
  EXPECT_EQ(r.error(), "failed to load model " + (d / "not.gguf").string());
}

}  // namespace
