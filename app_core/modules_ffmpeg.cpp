// The FFmpeg functions decode.cpp calls, forwarded into libmm_ffmpeg.so (which needs libavformat,
// libavcodec, libswresample and libavutil; the loader resolves through them). A new FFmpeg call
// in decode.cpp needs its line here.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include "app_core/modules.hpp"
#include "platform/module_forwarders.hpp"

// X(return type, name, parameters, arguments)
#define MM_FFMPEG_FUNCTIONS(X)                                                                    \
  X(int, av_channel_layout_compare, (const AVChannelLayout* a, const AVChannelLayout* b), (a, b)) \
  X(int, av_channel_layout_copy, (AVChannelLayout * dst, const AVChannelLayout* src), (dst, src)) \
  X(void, av_channel_layout_uninit, (AVChannelLayout * l), (l))                                   \
  X(void, av_dict_free, (AVDictionary * *m), (m))                                                 \
  X(int, av_dict_set, (AVDictionary * *m, const char* k, const char* v, int f), (m, k, v, f))     \
  X(int, av_find_best_stream,                                                                     \
    (AVFormatContext * ic, enum AVMediaType t, int wanted, int related, const AVCodec** dec,      \
     int flags),                                                                                  \
    (ic, t, wanted, related, dec, flags))                                                         \
  X(AVFrame*, av_frame_alloc, (void), ())                                                         \
  X(void, av_frame_free, (AVFrame * *f), (f))                                                     \
  X(void, av_frame_unref, (AVFrame * f), (f))                                                     \
  X(void, av_free, (void* p), (p))                                                                \
  X(void, av_freep, (void* p), (p))                                                               \
  X(void, av_log_set_level, (int level), (level))                                                 \
  X(void*, av_malloc, (size_t size), (size))                                                      \
  X(int, av_match_list, (const char* name, const char* list, char sep), (name, list, sep))        \
  X(AVPacket*, av_packet_alloc, (void), ())                                                       \
  X(void, av_packet_free, (AVPacket * *p), (p))                                                   \
  X(void, av_packet_unref, (AVPacket * p), (p))                                                   \
  X(int, av_probe_input_buffer2,                                                                  \
    (AVIOContext * pb, const AVInputFormat** fmt, const char* url, void* log, unsigned offset,    \
     unsigned max),                                                                               \
    (pb, fmt, url, log, offset, max))                                                             \
  X(int, av_read_frame, (AVFormatContext * s, AVPacket * p), (s, p))                              \
  X(char*, av_strdup, (const char* s), (s))                                                       \
  X(int, av_strerror, (int e, char* buf, size_t size), (e, buf, size))                            \
  X(AVCodecContext*, avcodec_alloc_context3, (const AVCodec* c), (c))                             \
  X(const AVCodec*, avcodec_find_decoder, (enum AVCodecID id), (id))                              \
  X(void, avcodec_free_context, (AVCodecContext * *c), (c))                                       \
  X(int, avcodec_open2, (AVCodecContext * c, const AVCodec* codec, AVDictionary** o),             \
    (c, codec, o))                                                                                \
  X(int, avcodec_parameters_to_context, (AVCodecContext * c, const AVCodecParameters* p), (c, p)) \
  X(int, avcodec_receive_frame, (AVCodecContext * c, AVFrame * f), (c, f))                        \
  X(int, avcodec_send_packet, (AVCodecContext * c, const AVPacket* p), (c, p))                    \
  X(AVFormatContext*, avformat_alloc_context, (void), ())                                         \
  X(void, avformat_close_input, (AVFormatContext * *s), (s))                                      \
  X(int, avformat_find_stream_info, (AVFormatContext * s, AVDictionary * *o), (s, o))             \
  X(int, avformat_open_input,                                                                     \
    (AVFormatContext * *s, const char* url, const AVInputFormat* f, AVDictionary** o),            \
    (s, url, f, o))                                                                               \
  X(AVIOContext*, avio_alloc_context,                                                             \
    (unsigned char* buf, int size, int write, void* opaque, int (*rd)(void*, uint8_t*, int),      \
     int (*wr)(void*, uint8_t*, int), int64_t (*seek)(void*, int64_t, int)),                      \
    (buf, size, write, opaque, rd, wr, seek))                                                     \
  X(void, avio_context_free, (AVIOContext * *s), (s))                                             \
  X(int, avio_feof, (AVIOContext * s), (s))                                                       \
  X(int, swr_alloc_set_opts2,                                                                     \
    (SwrContext * *s, AVChannelLayout * out_l, enum AVSampleFormat out_f, int out_r,              \
     AVChannelLayout* in_l, enum AVSampleFormat in_f, int in_r, int log_offset, void* log),       \
    (s, out_l, out_f, out_r, in_l, in_f, in_r, log_offset, log))                                  \
  X(int, swr_convert, (SwrContext * s, uint8_t * *out, int out_n, const uint8_t** in, int in_n),  \
    (s, out, out_n, in, in_n))                                                                    \
  X(void, swr_free, (SwrContext * *s), (s))                                                       \
  X(int, swr_init, (SwrContext * s), (s))

MM_MODULE_FORWARDERS(MM_FFMPEG_FUNCTIONS, "the audio file decoder (FFmpeg)", "libmm_ffmpeg.so")

Status modules::load_ffmpeg() { return module().load(); }
