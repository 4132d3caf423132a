// The llama.cpp function table, typed from the public header of the build the engine pack
// carries (llama.cpp v0.9.0, ggml 0.29.0). Only this folder includes it (and the tests that build
// stand-in engines): the header's ggml.h is not the one whisper.cpp brings, and nothing else needs
// the library's own types.
//
// The records passed by value must match the library byte for byte; their sizes are pinned here
// and `load_engine` checks the library's default records against this header at run time.
#pragma once

#include "llama.h"
#include "llm_engine/engine.hpp"

namespace llm_rs {

using ModelParams = llama_model_params;
using ContextParams = llama_context_params;
using SamplerChainParams = llama_sampler_chain_params;
using Batch = llama_batch;
static_assert(sizeof(ModelParams) == 80);
static_assert(sizeof(ContextParams) == 168);
static_assert(sizeof(SamplerChainParams) == 1);
static_assert(sizeof(Batch) == 56);

// The functions kept in the engine record, in resolution order.
#define LLM_RS_ENTRIES(X)               \
  X(llama_backend_init)                 \
  X(llama_model_default_params)         \
  X(llama_model_load_from_file)         \
  X(llama_model_free)                   \
  X(llama_context_default_params)       \
  X(llama_init_from_model)              \
  X(llama_free)                         \
  X(llama_n_ctx)                        \
  X(llama_model_get_vocab)              \
  X(llama_tokenize)                     \
  X(llama_token_to_piece)               \
  X(llama_vocab_is_eog)                 \
  X(llama_batch_get_one)                \
  X(llama_decode)                       \
  X(llama_get_memory)                   \
  X(llama_memory_clear)                 \
  X(llama_memory_seq_rm)                \
  X(llama_sampler_chain_default_params) \
  X(llama_sampler_chain_init)           \
  X(llama_sampler_chain_add)            \
  X(llama_sampler_init_top_k)           \
  X(llama_sampler_init_top_p)           \
  X(llama_sampler_init_temp)            \
  X(llama_sampler_init_dist)            \
  X(llama_sampler_init_greedy)          \
  X(llama_sampler_sample)               \
  X(llama_sampler_free)

struct Engine {
#define LLM_RS_FIELD(name) decltype(&::name) name = nullptr;
  LLM_RS_ENTRIES(LLM_RS_FIELD)
#undef LLM_RS_FIELD
  void* ggml = nullptr;
  void* llama = nullptr;
};

}  // namespace llm_rs
