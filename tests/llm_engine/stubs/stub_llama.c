/* A stand-in llama library: every function the binding resolves, doing nothing. Variants:
   STUB_NO_SEQ_RM leaves out llama_memory_seq_rm; the default-parameter records are larger than
   the real build's (another build's layout), so a load that gets that far is refused. Calls of
   the log setter are appended to the file MM_STUB_LOG names. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct big_record {
  unsigned char bytes[200];
};

void llama_log_set(void* callback, void* user_data) {
  (void)callback;
  (void)user_data;
  const char* path = getenv("MM_STUB_LOG");
  if (!path) return;
  FILE* f = fopen(path, "a");
  if (!f) return;
  fprintf(f, "llama llama_log_set\n");
  fclose(f);
}

struct big_record llama_model_default_params(void) {
  struct big_record r;
  memset(&r, 0, sizeof r);
  return r;
}
struct big_record llama_context_default_params(void) {
  struct big_record r;
  memset(&r, 0, sizeof r);
  return r;
}

#define STUB(name) \
  void name(void) {}
STUB(llama_backend_init)
STUB(llama_model_load_from_file)
STUB(llama_model_free)
STUB(llama_init_from_model)
STUB(llama_free)
STUB(llama_n_ctx)
STUB(llama_model_get_vocab)
STUB(llama_tokenize)
STUB(llama_token_to_piece)
STUB(llama_vocab_is_eog)
STUB(llama_batch_get_one)
STUB(llama_decode)
STUB(llama_get_memory)
STUB(llama_memory_clear)
#ifndef STUB_NO_SEQ_RM
STUB(llama_memory_seq_rm)
#endif
STUB(llama_sampler_chain_default_params)
STUB(llama_sampler_chain_init)
STUB(llama_sampler_chain_add)
STUB(llama_sampler_init_top_k)
STUB(llama_sampler_init_top_p)
STUB(llama_sampler_init_temp)
STUB(llama_sampler_init_dist)
STUB(llama_sampler_init_greedy)
STUB(llama_sampler_sample)
STUB(llama_sampler_free)
