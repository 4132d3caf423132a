#include "llm_engine/generate.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "llm_engine/llama_api.hpp"
#include "tests/support/llm_fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

TEST(Generate, ThreadCountFollowsTheProcessorCount) {
  const std::pair<unsigned, int32_t> cases[] = {{1, 1},  {2, 2},   {4, 4},   {8, 4},
                                                {10, 5}, {24, 12}, {40, 16}, {0, 4}};
  for (auto [n, t] : cases) EXPECT_EQ(llm_rs::thread_count(n), t) << n;
}

// The engine with its decode, memory and sampler entries wrapped: every decoded token is counted,
// the memory calls and the sampler chain built are noted, and a test can make decoding (from a
// given call on) or the sequence removal fail.
struct Wrapped {
  static inline const llm_rs::Engine* real = nullptr;
  static inline size_t decoded = 0;
  static inline size_t decode_calls = 0;
  static inline size_t fail_from_call = 0;  // decode calls from this one on fail...
  static inline int decode_rc = 0;          // ...with this code, when not 0
  static inline bool seq_rm_fails = false;
  static inline std::vector<std::string> memory;  // "clear" / "seq_rm seq from to"
  static inline std::vector<std::string> chain;   // samplers added, in order; "free" at the end
  static void reset() {
    decoded = decode_calls = 0;
    fail_from_call = 0;
    decode_rc = 0;
    seq_rm_fails = false;
    memory.clear();
    chain.clear();
  }
  static int32_t decode(llama_context* c, llama_batch b) {
    if (decode_calls++ >= fail_from_call && decode_rc != 0) return decode_rc;
    decoded += static_cast<size_t>(b.n_tokens);
    return real->llama_decode(c, b);
  }
  static void clear(llama_memory_t m, bool data) {
    memory.push_back(data ? "clear" : "clear (metadata only)");
    real->llama_memory_clear(m, data);
  }
  static bool seq_rm(llama_memory_t m, llama_seq_id s, llama_pos p0, llama_pos p1) {
    memory.push_back(fmt::format("seq_rm {} {} {}", s, p0, p1));
    if (seq_rm_fails) return false;
    return real->llama_memory_seq_rm(m, s, p0, p1);
  }
  static void chain_add(llama_sampler* c, llama_sampler* s) { real->llama_sampler_chain_add(c, s); }
  static llama_sampler* top_k(int32_t k) {
    chain.push_back(fmt::format("top_k {}", k));
    return real->llama_sampler_init_top_k(k);
  }
  static llama_sampler* top_p(float p, size_t min_keep) {
    chain.push_back(fmt::format("top_p {} {}", p, min_keep));
    return real->llama_sampler_init_top_p(p, min_keep);
  }
  static llama_sampler* temp(float t) {
    chain.push_back(fmt::format("temp {}", t));
    return real->llama_sampler_init_temp(t);
  }
  static llama_sampler* dist(uint32_t seed) {
    chain.push_back(fmt::format("dist {}", seed));
    return real->llama_sampler_init_dist(seed);
  }
  static llama_sampler* greedy() {
    chain.push_back("greedy");
    return real->llama_sampler_init_greedy();
  }
  static void sampler_free(llama_sampler* s) {
    chain.push_back("free");
    real->llama_sampler_free(s);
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
    w->llama_memory_clear = &Wrapped::clear;
    w->llama_memory_seq_rm = &Wrapped::seq_rm;
    w->llama_sampler_chain_add = &Wrapped::chain_add;
    w->llama_sampler_init_top_k = &Wrapped::top_k;
    w->llama_sampler_init_top_p = &Wrapped::top_p;
    w->llama_sampler_init_temp = &Wrapped::temp;
    w->llama_sampler_init_dist = &Wrapped::dist;
    w->llama_sampler_init_greedy = &Wrapped::greedy;
    w->llama_sampler_free = &Wrapped::sampler_free;
    Wrapped::real = real_.get();
    Wrapped::reset();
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
  EXPECT_EQ(Wrapped::memory, (std::vector<std::string>{"clear", "seq_rm 0 5 -1", "seq_rm 0 3 -1",
                                                       "seq_rm 0 3 -1", "clear"}));
}

// The "memory" model answers "marked" while a "~" is anywhere in the context's memory and
// "plain" otherwise: a token of an earlier prompt or answer left behind would change the answer.
TEST_F(LlamaGenerate, AfterPrefixReuseTheMemoryHoldsOnlyTheNewPrompt) {
  auto c = open("memory");
  EXPECT_EQ(c.generate("xy~z\n", kGreedy), "marked");  // <bos> x y ~ z \n
  EXPECT_EQ(c.generate("xyw\n", kGreedy), "plain");    // <bos> x y kept; "~ z \n marked" go
  EXPECT_EQ(c.generate("xyw\n", kGreedy), "plain");    // the same prompt: its line feed again
  EXPECT_EQ(c.generate("xy~\n", kGreedy), "marked");
  EXPECT_EQ(c.generate("w\n", kGreedy), "plain");
  EXPECT_EQ(Wrapped::memory, (std::vector<std::string>{"clear", "seq_rm 0 3 -1", "seq_rm 0 4 -1",
                                                       "seq_rm 0 3 -1", "seq_rm 0 1 -1"}));
}

TEST_F(LlamaGenerate, AFailedDecodeOfAnAnswerTokenFailsTheAnswer) {
  auto c = open("memory");
  Wrapped::fail_from_call = 1;  // the prompt is one call; the first answer token fails
  Wrapped::decode_rc = 5;
  EXPECT_EQ(c.generate("xy~z\n", kGreedy).error(), "llama_decode failed (rc 5)");
  EXPECT_EQ(c.tokens().size(), 6u);  // the prompt stays noted
  Wrapped::decode_rc = 0;
  EXPECT_EQ(c.generate("xyw\n", kGreedy), "plain");  // nothing of the failed answer is left
  EXPECT_EQ(Wrapped::chain, (std::vector<std::string>{"greedy", "free", "greedy", "free"}));
}

TEST_F(LlamaGenerate, TheSamplerChainFollowsTheParameters) {
  auto c = open("translate");
  struct Case {
    llm_rs::GenParams params;
    std::vector<std::string> chain;
  };
  const Case cases[] = {
      {kSampled, {"top_k 64", "top_p 0.95 1", "temp 0.2", "dist 24301", "free"}},
      {{.max_tokens = 8, .temperature = 0.7f, .top_k = 5, .top_p = 0.5f, .seed = 3},
       {"top_k 5", "top_p 0.5 1", "temp 0.7", "dist 3", "free"}},
      {{.max_tokens = 8, .temperature = 0.0f, .top_k = 5, .top_p = 0.5f, .seed = 3},
       {"greedy", "free"}},
      {{.max_tokens = 8, .temperature = -1.0f, .top_k = 5}, {"greedy", "free"}},
      {{.max_tokens = 8, .temperature = NAN, .top_k = 5}, {"greedy", "free"}},
  };
  for (const Case& k : cases) {
    Wrapped::chain.clear();
    EXPECT_EQ(c.generate("able back\n", k.params), "---\nHallo Welt");
    EXPECT_EQ(Wrapped::chain, k.chain) << k.params.temperature;
  }
  // A failed generation frees its chain too.
  Wrapped::chain.clear();
  Wrapped::decode_rc = 1;
  EXPECT_FALSE(c.generate("able call\n", kSampled));
  EXPECT_EQ(Wrapped::chain.back(), "free");
  EXPECT_EQ(std::count(Wrapped::chain.begin(), Wrapped::chain.end(), "free"), 1);
}

TEST_F(LlamaGenerate, APieceLongerThanThePieceBufferIsKeptWhole) {
  std::string long_piece;
  for (int i = 0; i < 300; ++i) long_piece += "\u00e9";  // 600 bytes
  EXPECT_EQ(open("long").generate("x\n", kGreedy), "ok" + long_piece);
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

  // A FIFO would keep the library waiting for a writer: refused before the library sees it.
  ASSERT_EQ(mkfifo((d / "fifo.gguf").c_str(), 0600), 0);
  llm_fixtures::FifoWatchdog guard(d / "fifo.gguf");
  r = llm_rs::Context::open(engine_, d / "fifo.gguf", {.n_ctx = 256});
  EXPECT_EQ(r.error(), "failed to load model " + (d / "fifo.gguf").string());
  EXPECT_FALSE(guard.fired());
}

TEST_F(LlamaGenerate, AModelPathThatIsNotUtf8IsOpenedByItsOwnBytes) {
  testing_support::TempDir d;
  const std::filesystem::path odd = d / "mod\xE8le.gguf";
  std::filesystem::create_symlink(llm_fixtures::model("translate"), odd);
  auto c = llm_rs::Context::open(engine_, odd, {.n_ctx = 256});
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->generate("able\n", kGreedy), "---\nHallo Welt");
}

}  // namespace
