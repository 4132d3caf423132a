// The PulseAudio functions pulse_audio.cpp calls, forwarded into libmm_pulse.so (which needs
// libpulse; the loader resolves through it). A new pa_ call in pulse_audio.cpp needs its line
// here.
#include "platform/pulse_module.hpp"

#include <pulse/pulseaudio.h>

#include "platform/module_forwarders.hpp"

// X(return type, name, parameters, arguments)
#define MM_PULSE_FUNCTIONS(X)                                                                      \
  X(pa_channel_map*, pa_channel_map_init_auto,                                                     \
    (pa_channel_map * m, unsigned channels, pa_channel_map_def_t def), (m, channels, def))         \
  X(int, pa_channel_map_valid, (const pa_channel_map* m), (m))                                     \
  X(int, pa_context_connect,                                                                       \
    (pa_context * c, const char* server, pa_context_flags_t flags, const pa_spawn_api* api),       \
    (c, server, flags, api))                                                                       \
  X(void, pa_context_disconnect, (pa_context * c), (c))                                            \
  X(int, pa_context_errno, (const pa_context* c), (c))                                             \
  X(pa_operation*, pa_context_get_server_info, (pa_context * c, pa_server_info_cb_t cb, void* ud), \
    (c, cb, ud))                                                                                   \
  X(pa_operation*, pa_context_get_source_info_by_name,                                             \
    (pa_context * c, const char* name, pa_source_info_cb_t cb, void* ud), (c, name, cb, ud))       \
  X(pa_operation*, pa_context_get_source_info_list,                                                \
    (pa_context * c, pa_source_info_cb_t cb, void* ud), (c, cb, ud))                               \
  X(pa_context_state_t, pa_context_get_state, (const pa_context* c), (c))                          \
  X(pa_context*, pa_context_new, (pa_mainloop_api * api, const char* name), (api, name))           \
  X(void, pa_context_set_state_callback, (pa_context * c, pa_context_notify_cb_t cb, void* ud),    \
    (c, cb, ud))                                                                                   \
  X(void, pa_context_set_subscribe_callback,                                                       \
    (pa_context * c, pa_context_subscribe_cb_t cb, void* ud), (c, cb, ud))                         \
  X(pa_operation*, pa_context_subscribe,                                                           \
    (pa_context * c, pa_subscription_mask_t m, pa_context_success_cb_t cb, void* ud),              \
    (c, m, cb, ud))                                                                                \
  X(void, pa_context_unref, (pa_context * c), (c))                                                 \
  X(struct timeval*, pa_gettimeofday, (struct timeval * tv), (tv))                                 \
  X(void, pa_operation_cancel, (pa_operation * o), (o))                                            \
  X(void, pa_operation_unref, (pa_operation * o), (o))                                             \
  X(int, pa_sample_spec_valid, (const pa_sample_spec* spec), (spec))                               \
  X(int, pa_stream_connect_record,                                                                 \
    (pa_stream * s, const char* dev, const pa_buffer_attr* attr, pa_stream_flags_t flags),         \
    (s, dev, attr, flags))                                                                         \
  X(pa_operation*, pa_stream_cork, (pa_stream * s, int b, pa_stream_success_cb_t cb, void* ud),    \
    (s, b, cb, ud))                                                                                \
  X(int, pa_stream_disconnect, (pa_stream * s), (s))                                               \
  X(int, pa_stream_drop, (pa_stream * s), (s))                                                     \
  X(pa_context*, pa_stream_get_context, (const pa_stream* s), (s))                                 \
  X(pa_stream_state_t, pa_stream_get_state, (const pa_stream* s), (s))                             \
  X(pa_stream*, pa_stream_new,                                                                     \
    (pa_context * c, const char* name, const pa_sample_spec* ss, const pa_channel_map* map),       \
    (c, name, ss, map))                                                                            \
  X(int, pa_stream_peek, (pa_stream * s, const void** data, size_t* n), (s, data, n))              \
  X(void, pa_stream_set_read_callback, (pa_stream * s, pa_stream_request_cb_t cb, void* ud),       \
    (s, cb, ud))                                                                                   \
  X(void, pa_stream_set_state_callback, (pa_stream * s, pa_stream_notify_cb_t cb, void* ud),       \
    (s, cb, ud))                                                                                   \
  X(void, pa_stream_unref, (pa_stream * s), (s))                                                   \
  X(const char*, pa_strerror, (int error), (error))                                                \
  X(void, pa_threaded_mainloop_free, (pa_threaded_mainloop * m), (m))                              \
  X(pa_mainloop_api*, pa_threaded_mainloop_get_api, (pa_threaded_mainloop * m), (m))               \
  X(void, pa_threaded_mainloop_lock, (pa_threaded_mainloop * m), (m))                              \
  X(pa_threaded_mainloop*, pa_threaded_mainloop_new, (void), ())                                   \
  X(void, pa_threaded_mainloop_set_name, (pa_threaded_mainloop * m, const char* name), (m, name))  \
  X(int, pa_threaded_mainloop_start, (pa_threaded_mainloop * m), (m))                              \
  X(void, pa_threaded_mainloop_stop, (pa_threaded_mainloop * m), (m))                              \
  X(void, pa_threaded_mainloop_unlock, (pa_threaded_mainloop * m), (m))                            \
  X(struct timeval*, pa_timeval_add, (struct timeval * tv, pa_usec_t v), (tv, v))                  \
  X(size_t, pa_usec_to_bytes, (pa_usec_t t, const pa_sample_spec* spec), (t, spec))

MM_MODULE_FORWARDERS(MM_PULSE_FUNCTIONS, "the sound server client (PulseAudio)", "libmm_pulse.so")

Status platform::load_pulse() { return module().load(); }
