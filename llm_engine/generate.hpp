// Model contexts and text generation on the bound engine.
//
// A `Context` owns one loaded model (freed after the context) and its llama context, and keeps
// the tokens of the last prompt so that a prompt with the same beginning decodes only its new
// tail. Contexts are movable, not shared: the language-model worker thread alone creates, uses
// and drops them, one call at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "llm_engine/engine.hpp"
#include "platform/result.hpp"

namespace llm_rs {

using Token = int32_t;

struct GenParams {
  size_t max_tokens = 512;
  float temperature = 0.0f;  // above 0: top-k, top-p, temperature, seeded draw; else greedy
  int32_t top_k = 40;
  float top_p = 0.95f;
  uint32_t seed = 0;
};

struct ContextSettings {
  uint32_t n_ctx = 4096;
  uint32_t n_batch = 512;
  int32_t threads = 4;
  int32_t gpu_layers = 0;  // -1: offload every layer; 0: CPU only
};

// T = min(max(N / 2, 4), N, 16) for N processors (platform::usable_processors); N = 0 (not
// known) counts as 8.
int32_t thread_count(unsigned processors);

class Context {
 public:
  // Loads the model file (handed over by its own bytes, and only when it is a regular file) and
  // creates its context. Failures: "model path contains NUL", "failed to load model {path}",
  // "failed to create llama context".
  static Result<Context> open(EnginePtr engine, const std::filesystem::path& model,
                              const ContextSettings& settings);

  Context(Context&&) noexcept;
  Context& operator=(Context&&) noexcept;
  ~Context();

  // The model's answer to a complete prompt (chat markup included), untrimmed.
  Result<std::string> generate(std::string_view prompt, const GenParams& params);

  // The prompt last handed to `generate`, as tokens.
  const std::vector<Token>& tokens() const { return tokens_; }
  uint32_t n_ctx() const;

 private:
  struct Model;
  Context(std::unique_ptr<Model> model, RawContext* ctx, uint32_t n_batch);
  void reset_memory();

  std::vector<Token> tokens_;
  std::unique_ptr<Model> model_;
  RawContext* ctx_ = nullptr;
  uint32_t n_batch_ = 512;
};

}  // namespace llm_rs
