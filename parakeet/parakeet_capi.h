/* The C interface of the Parakeet engine library, as this program calls it.
 *
 * Shared by the binding (which resolves these names at run time and never links them) and by
 * the stand-in engine built for tests. Texts are NUL-terminated UTF-8. Every text returned by a
 * transcribe, feed or finalize call belongs to the caller, who releases it with
 * parakeet_capi_free_string; the text of parakeet_capi_last_error stays the library's. */
#ifndef MURMURLINE_PARAKEET_CAPI_H
#define MURMURLINE_PARAKEET_CAPI_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct parakeet_ctx parakeet_ctx;
typedef struct parakeet_stream parakeet_stream;
typedef struct parakeet_stream_event parakeet_stream_event;

int parakeet_capi_abi_version(void);
parakeet_ctx* parakeet_capi_load(const char* model_path);
void parakeet_capi_free(parakeet_ctx* ctx);
char* parakeet_capi_transcribe_pcm_lang(parakeet_ctx* ctx, const float* samples, int n_samples,
                                        int sample_rate, int flags, const char* lang);
char* parakeet_capi_transcribe_path_json(parakeet_ctx* ctx, const char* path, int flags);
char* parakeet_capi_transcribe_pcm_batch_json_lang(parakeet_ctx* ctx, const float* samples,
                                                   const int* clip_lengths, int n_clips,
                                                   int sample_rate, int flags, const char* lang);
parakeet_stream* parakeet_capi_stream_begin_lang(parakeet_ctx* ctx, const char* lang);
char* parakeet_capi_stream_feed(parakeet_stream* stream, const float* samples, int n_samples,
                                int* eou);
char* parakeet_capi_stream_finalize(parakeet_stream* stream);
int parakeet_capi_stream_drain_events(parakeet_stream* stream, parakeet_stream_event** events);
void parakeet_capi_free_events(parakeet_stream_event* events);
void parakeet_capi_stream_free(parakeet_stream* stream);
void parakeet_capi_free_string(char* text);
const char* parakeet_capi_last_error(parakeet_ctx* ctx);

#ifdef __cplusplus
}
#endif

#endif
