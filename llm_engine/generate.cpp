// Loading a model with its context, and generation with prefix reuse.
#include "llm_engine/generate.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

#include <fmt/format.h>

#include "llm_engine/llama_api.hpp"
#include "platform/files.hpp"
#include "platform/utf8.hpp"

namespace fs = std::filesystem;

namespace llm_rs {

namespace {

llama_context* raw(RawContext* c) { return reinterpret_cast<llama_context*>(c); }

// The bytes of an incomplete UTF-8 sequence at the very end of `s` (0 when it ends on a
// character boundary or with bytes that could never start one).
size_t incomplete_tail(std::string_view s) {
  size_t n = s.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    auto b = static_cast<unsigned char>(s[n - back]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
    size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

}  // namespace

int32_t thread_count(unsigned processors) {
  unsigned n = processors == 0 ? 8 : processors;
  return static_cast<int32_t>(std::min({std::max(n / 2, 4u), n, 16u}));
}

struct Context::Model {
  EnginePtr engine;
  llama_model* model = nullptr;
  const llama_vocab* vocab = nullptr;
  ~Model() {
    if (model) engine->llama_model_free(model);
  }
};

Context::Context(std::unique_ptr<Model> model, RawContext* ctx, uint32_t n_batch)
    : model_(std::move(model)), ctx_(ctx), n_batch_(n_batch) {}

Context::Context(Context&& o) noexcept
    : tokens_(std::move(o.tokens_)),
      model_(std::move(o.model_)),
      ctx_(std::exchange(o.ctx_, nullptr)),
      n_batch_(o.n_batch_) {}

Context& Context::operator=(Context&& o) noexcept {
  if (this != &o) {
    if (ctx_) model_->engine->llama_free(raw(ctx_));
    tokens_ = std::move(o.tokens_);
    model_ = std::move(o.model_);
    ctx_ = std::exchange(o.ctx_, nullptr);
    n_batch_ = o.n_batch_;
  }
  return *this;
}

// The context goes first, then its model (and with it the model's engine reference).
Context::~Context() {
  if (ctx_) model_->engine->llama_free(raw(ctx_));
}

uint32_t Context::n_ctx() const { return model_->engine->llama_n_ctx(raw(ctx_)); }

Result<Context> Context::open(EnginePtr engine, const fs::path& path,
                              const ContextSettings& settings) {
  // The path's own bytes go to the library; the readable form only into the message.
  if (path.native().find('\0') != std::string::npos) return fail("model path contains NUL");
  const std::string shown = utf8::lossy(path.native());
  // The library would wait forever on a FIFO without a writer, and the worker with it.
  if (!platform::files::open_regular(path))
    return fail(fmt::format("failed to load model {}", shown));
  ModelParams mp = engine->llama_model_default_params();
  mp.n_gpu_layers = settings.gpu_layers;
  auto model = std::make_unique<Model>();
  model->engine = engine;
  model->model = engine->llama_model_load_from_file(path.c_str(), mp);
  if (!model->model) return fail(fmt::format("failed to load model {}", shown));
  model->vocab = engine->llama_model_get_vocab(model->model);

  ContextParams cp = engine->llama_context_default_params();
  cp.n_ctx = settings.n_ctx;
  cp.n_batch = settings.n_batch;
  cp.n_threads = settings.threads;
  cp.n_threads_batch = settings.threads;
  llama_context* ctx = engine->llama_init_from_model(model->model, cp);
  if (!ctx) return fail("failed to create llama context");
  // The library never takes a batch larger than the context it asked for.
  return Context(std::move(model), reinterpret_cast<RawContext*>(ctx),
                 std::min(settings.n_batch, settings.n_ctx));
}

void Context::reset_memory() {
  const Engine& e = *model_->engine;
  e.llama_memory_clear(e.llama_get_memory(raw(ctx_)), true);
}

Result<std::string> Context::generate(std::string_view prompt, const GenParams& params) {
  const Engine& e = *model_->engine;
  llama_context* ctx = raw(ctx_);
  if (prompt.find('\0') != std::string_view::npos) return fail("prompt contains NUL byte");
  // The tokenizer takes the length as a 32-bit count, and the buffer holds 16 more tokens.
  if (prompt.size() > static_cast<size_t>(INT32_MAX) - 16)
    return fail(fmt::format("prompt too long: {} bytes", prompt.size()));
  std::string text(prompt);
  std::vector<Token> buf(text.size() + 16);
  int32_t got = e.llama_tokenize(model_->vocab, text.c_str(), static_cast<int32_t>(text.size()),
                                 buf.data(), static_cast<int32_t>(buf.size()), true, true);
  if (got < 0) return fail("tokenization failed (buffer too small?)");
  size_t n = std::min(buf.size(), static_cast<size_t>(got));
  buf.resize(n);

  const size_t n_ctx = e.llama_n_ctx(ctx);
  if (n + 8 >= n_ctx)
    return fail(fmt::format("prompt too long: {} tokens for a {} token context", n, n_ctx));

  // Prefix reuse: the shared beginning stays in memory; the last prompt token is always decoded
  // again, since sampling reads its logits.
  size_t keep = 0;
  while (keep < n && keep < tokens_.size() && tokens_[keep] == buf[keep]) ++keep;
  if (keep == n && n > 0) keep = n - 1;
  llama_memory_t memory = e.llama_get_memory(ctx);
  if (keep == 0) {
    e.llama_memory_clear(memory, true);
  } else if (!e.llama_memory_seq_rm(memory, 0, static_cast<llama_pos>(keep), -1)) {
    // The memory could not drop a partial sequence: start again from an empty one.
    e.llama_memory_clear(memory, true);
    keep = 0;
  }
  tokens_ = buf;

  struct Chain {
    const Engine& e;
    llama_sampler* s;
    ~Chain() { e.llama_sampler_free(s); }
  } chain{e, e.llama_sampler_chain_init(e.llama_sampler_chain_default_params())};
  if (params.temperature > 0.0f) {
    e.llama_sampler_chain_add(chain.s, e.llama_sampler_init_top_k(params.top_k));
    e.llama_sampler_chain_add(chain.s, e.llama_sampler_init_top_p(params.top_p, 1));
    e.llama_sampler_chain_add(chain.s, e.llama_sampler_init_temp(params.temperature));
    e.llama_sampler_chain_add(chain.s, e.llama_sampler_init_dist(params.seed));
  } else {
    e.llama_sampler_chain_add(chain.s, e.llama_sampler_init_greedy());
  }

  for (size_t at = keep; at < n; at += n_batch_) {
    size_t len = std::min<size_t>(n_batch_, n - at);
    int32_t rc =
        e.llama_decode(ctx, e.llama_batch_get_one(tokens_.data() + at, static_cast<int32_t>(len)));
    if (rc != 0) {
      // What the memory holds is unknown now: the next prompt decodes from scratch.
      tokens_.clear();
      e.llama_memory_clear(memory, true);
      return fail(fmt::format("llama_decode failed on prompt (rc {})", rc));
    }
  }

  const size_t budget = std::min(n_ctx - n - 8, params.max_tokens);
  std::string out;
  std::vector<char> piece(512);
  for (size_t i = 0; i < budget; ++i) {
    llama_token token = e.llama_sampler_sample(chain.s, ctx, -1);
    if (e.llama_vocab_is_eog(model_->vocab, token)) break;
    int32_t len = e.llama_token_to_piece(model_->vocab, token, piece.data(), 512, 0, false);
    if (len < 0) {
      // A piece longer than the buffer: the library said how long it is.
      std::vector<char> big(static_cast<size_t>(-len));
      len = e.llama_token_to_piece(model_->vocab, token, big.data(),
                                   static_cast<int32_t>(big.size()), 0, false);
      if (len > 0) out.append(big.data(), static_cast<size_t>(len));
    } else if (len > 0) {
      out.append(piece.data(), static_cast<size_t>(len));
    }
    int32_t rc = e.llama_decode(ctx, e.llama_batch_get_one(&token, 1));
    if (rc != 0) return fail(fmt::format("llama_decode failed (rc {})", rc));
  }

  // A budget that ends inside a character leaves its first bytes: they are dropped. Invalid
  // bytes anywhere else still fail.
  if (!utf8::valid(out)) {
    out.resize(out.size() - incomplete_tail(out));
    if (!utf8::valid(out)) return fail("model produced invalid UTF-8 at end of output");
  }
  return out;
}

}  // namespace llm_rs
