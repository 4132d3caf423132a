// The whisper.cpp functions whisper.cpp (ours) calls, forwarded into libmm_whisper.so (whisper.cpp
// and ggml linked in whole, with OpenBLAS and OpenMP as its own needs). A new whisper.cpp call
// needs its line here.
#include <whisper.h>

#include "app_core/modules.hpp"
#include "platform/module_forwarders.hpp"

// X(return type, name, parameters, arguments)
#define MM_WHISPER_FUNCTIONS(X)                                                                  \
  X(whisper_context_params, whisper_context_default_params, (void), ())                          \
  X(whisper_context*, whisper_init_from_file_with_params_no_state,                               \
    (const char* path, whisper_context_params params), (path, params))                           \
  X(void, whisper_free, (whisper_context * ctx), (ctx))                                          \
  X(whisper_state*, whisper_init_state, (whisper_context * ctx), (ctx))                          \
  X(void, whisper_free_state, (whisper_state * state), (state))                                  \
  X(whisper_full_params, whisper_full_default_params, (enum whisper_sampling_strategy s), (s))   \
  X(int, whisper_full_with_state,                                                                \
    (whisper_context * ctx, whisper_state * state, whisper_full_params params,                   \
     const float* samples, int n),                                                               \
    (ctx, state, params, samples, n))                                                            \
  X(int, whisper_full_n_segments_from_state, (whisper_state * state), (state))                   \
  X(const char*, whisper_full_get_segment_text_from_state, (whisper_state * state, int i),       \
    (state, i))                                                                                  \
  X(int64_t, whisper_full_get_segment_t0_from_state, (whisper_state * state, int i), (state, i)) \
  X(int64_t, whisper_full_get_segment_t1_from_state, (whisper_state * state, int i), (state, i)) \
  X(void, whisper_log_set, (ggml_log_callback cb, void* user), (cb, user))

MM_MODULE_FORWARDERS(MM_WHISPER_FUNCTIONS, "the speech engine (whisper.cpp)", "libmm_whisper.so")

Status modules::load_whisper() { return module().load(); }
