#include "app_core/decode.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/avutil.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "app_core/modules.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/utf8.hpp"

namespace decode {
namespace {

// The containers we promise (WAV, Ogg, MP4/M4A, Matroska/WebM, MP3, AAC ADTS, FLAC), by FFmpeg
// demuxer name. Anything else, playlists and concat lists included, is "unrecognized": those
// would make the demuxer read other files or addresses named inside the file.
constexpr const char* kAllowedDemuxers = "wav,ogg,mov,mp4,m4a,3gp,matroska,webm,mp3,aac,flac";

constexpr const char* kNoFormatText =
    "unsupported feature: core (probe): no suitable format reader found";
constexpr const char* kNoCodecText = "unsupported feature: core (codec):unsupported codec";

constexpr int kIoBufferSize = 64 * 1024;

std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

void silence_ffmpeg_log() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// --- RAII for the C handles -------------------------------------------------------------------

using platform::files::Fd;

struct IoDeleter {
  void operator()(AVIOContext* io) const {
    if (!io) return;
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct FormatDeleter {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SwrDeleter {
  void operator()(SwrContext* s) const { swr_free(&s); }
};

int read_fd(void* opaque, uint8_t* buf, int size) {
  const int fd = static_cast<Fd*>(opaque)->get();
  for (;;) {
    const ssize_t n = read(fd, buf, static_cast<size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

int64_t seek_fd(void* opaque, int64_t offset, int whence) {
  const int fd = static_cast<Fd*>(opaque)->get();
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
  }
  const off_t r = lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return r < 0 ? AVERROR(errno) : static_cast<int64_t>(r);
}

// Demuxers open further resources (playlist entries, external references) through this hook;
// a file job reads the one file the user picked and nothing else.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

constexpr const char* kTooLongText = "audio clip too long for a single call";

// Linear conversion to 16 kHz fed piece by piece: exactly the arithmetic of `stt::to_16k_mono`
// (the same 64-bit positions reached by repeated addition, the same 32-bit interpolation), so the
// output is bit for bit what that function gives for all the pieces joined. Only the last input
// sample is carried between pieces: an output is made as soon as the sample after its position
// has arrived, and at the end the one output that may sit on the last sample is made.
class To16k {
 public:
  explicit To16k(uint32_t rate) : step_(static_cast<double>(rate) / 16000.0) {}

  // Appends the outputs `x` completes; false when that would pass `max` outputs in all.
  bool feed(const float* x, std::size_t m, std::vector<float>& out, std::size_t max) {
    if (m == 0) return true;
    const std::size_t base = seen_;  // global index of x[0]
    const std::size_t avail = seen_ + m;
    const float last = last_;
    auto at = [&](std::size_t g) { return g < base ? last : x[g - base]; };
    for (;;) {
      const double fl = std::floor(pos_);
      const std::size_t i = static_cast<std::size_t>(fl);
      if (i + 1 >= avail) break;
      if (out.size() >= max) return false;
      const float a = at(i);
      const float b = at(i + 1);
      const float frac = static_cast<float>(pos_ - fl);
      out.push_back(a + (b - a) * frac);
      pos_ += step_;
    }
    seen_ = avail;
    last_ = x[m - 1];
    return true;
  }

  // The outputs whose position lies on the last sample; false past `max` outputs.
  bool finish(std::vector<float>& out, std::size_t max) {
    if (seen_ == 0) return true;
    const double last_index = static_cast<double>(seen_ - 1);
    while (pos_ <= last_index) {
      if (out.size() >= max) return false;
      const double fl = std::floor(pos_);
      const float a = last_;  // floor(pos) is the last index here
      const float b = last_;
      const float frac = static_cast<float>(pos_ - fl);
      out.push_back(a + (b - a) * frac);
      pos_ += step_;
    }
    return true;
  }

  // Outputs that `n` input samples give (the count `stt::to_16k_mono` yields), computed without
  // producing them; saturates at SIZE_MAX.
  static std::size_t outputs_for(uint64_t n, uint32_t rate) {
    if (n == 0) return 0;
    if (rate == 0 || rate == 16000) return static_cast<std::size_t>(n);
    // k * step <= n - 1, i.e. k <= (n - 1) * 16000 / rate, give or take the rounding of the
    // repeated addition: an estimate good to a sample, which is all the limit check needs.
    const long double k = static_cast<long double>(n - 1) * 16000.0L / rate;
    if (k >= static_cast<long double>(SIZE_MAX - 1)) return SIZE_MAX;
    return static_cast<std::size_t>(k) + 1;
  }

 private:
  const double step_;
  double pos_ = 0.0;
  std::size_t seen_ = 0;  // input samples fed so far
  float last_ = 0.0f;     // the last of them
};

// Turns one decoded frame into mono and appends it, at the file's rate or converted to 16 kHz,
// reusing its conversion buffers across frames.
class MonoSink {
 public:
  // `to16k` null: samples at the file's own rate go to `out`.
  MonoSink(std::vector<float>& out, std::size_t max_samples, To16k* to16k)
      : out_(out), max_(max_samples), to16k_(to16k) {}
  ~MonoSink() { av_channel_layout_uninit(&swr_layout_); }
  MonoSink(const MonoSink&) = delete;
  MonoSink& operator=(const MonoSink&) = delete;

  Status append(const AVFrame* frame) {
    const int channels = frame->ch_layout.nb_channels;
    const int frames = frame->nb_samples;
    if (channels <= 0 || frames <= 0) return {};
    std::vector<float>& mono = to16k_ ? mono_ : out_;
    if (to16k_) {
      mono_.clear();
      if (mono_.capacity() < static_cast<std::size_t>(frames))
        mono_.reserve(static_cast<std::size_t>(frames));
    } else {
      if (static_cast<std::size_t>(frames) > max_ - out_.size()) return fail(kTooLongText);
      grow(out_.size() + static_cast<std::size_t>(frames));
    }

    const auto fmt = static_cast<AVSampleFormat>(frame->format);
    if (fmt == AV_SAMPLE_FMT_FLTP) {
      // Already 32-bit float: averaging straight from the planes adds the same values in the same
      // order as averaging the interleaved copy would.
      mix_planar(mono, reinterpret_cast<const float* const*>(frame->extended_data), channels,
                 frames);
    } else if (fmt == AV_SAMPLE_FMT_FLT) {
      mix_interleaved(mono, reinterpret_cast<const float*>(frame->extended_data[0]), channels,
                      frames);
    } else {
      if (auto st = convert(frame, channels, frames); !st) return st;
      mix_interleaved(mono, conv_.data(), channels, frames);
    }
    if (!to16k_) return {};

    // At most ceil(frames / step) + 1 outputs come out of this frame; room for them is made
    // before they are written, never past the limit.
    grow(std::min(max_, out_.size() + mono_.size() * 16000 / std::max<uint32_t>(rate_, 1) + 2));
    if (!to16k_->feed(mono_.data(), mono_.size(), out_, max_)) return fail(kTooLongText);
    return {};
  }

  Status finish() {
    if (to16k_ && !to16k_->finish(out_, max_)) return fail(kTooLongText);
    return {};
  }

  void set_rate(uint32_t rate) { rate_ = rate; }

 private:
  // Doubling growth, but never past the limit, so the biggest clip we accept is also the biggest
  // buffer we ever hold. Usually the room reserved from the stated duration is enough and this
  // never copies.
  void grow(std::size_t needed) {
    if (needed <= out_.capacity()) return;
    out_.reserve(std::min(std::max(needed, out_.capacity() * 2), max_));
  }

  static void mix_planar(std::vector<float>& out, const float* const* planes, int channels,
                         int frames) {
    if (channels == 1) {
      out.insert(out.end(), planes[0], planes[0] + frames);
      return;
    }
    const float divisor = static_cast<float>(channels);
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(frames));
    float* dst = out.data() + at;
    for (int i = 0; i < frames; ++i) {
      float sum = planes[0][i];
      for (int c = 1; c < channels; ++c) sum += planes[c][i];
      dst[i] = sum / divisor;
    }
  }

  static void mix_interleaved(std::vector<float>& out, const float* x, int channels, int frames) {
    if (channels == 1) {
      out.insert(out.end(), x, x + frames);
      return;
    }
    const float divisor = static_cast<float>(channels);
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(frames));
    float* dst = out.data() + at;
    for (int i = 0; i < frames; ++i, x += channels) {
      float sum = x[0];
      for (int c = 1; c < channels; ++c) sum += x[c];
      dst[i] = sum / divisor;
    }
  }

  // Other sample formats (integer PCM, doubles) go through libswresample's standard conversion to
  // interleaved float, same layout and rate, so nothing but the sample type changes.
  Status convert(const AVFrame* frame, int channels, int frames) {
    if (!swr_ || frame->format != swr_format_ ||
        av_channel_layout_compare(&frame->ch_layout, &swr_layout_) != 0) {
      SwrContext* raw = nullptr;
      const int rate = frame->sample_rate > 0 ? frame->sample_rate : 16000;
      // FFmpeg 5.1 takes the layouts as non-const pointers but only reads them.
      auto* layout = const_cast<AVChannelLayout*>(&frame->ch_layout);
      int err = swr_alloc_set_opts2(&raw, layout, AV_SAMPLE_FMT_FLT, rate, layout,
                                    static_cast<AVSampleFormat>(frame->format), rate, 0, nullptr);
      swr_.reset(raw);
      if (err >= 0) err = swr_init(swr_.get());
      if (err < 0) {
        swr_.reset();
        return fail(fmt::format("decode error: {}", av_text(err)));
      }
      swr_format_ = frame->format;
      av_channel_layout_uninit(&swr_layout_);
      av_channel_layout_copy(&swr_layout_, &frame->ch_layout);
    }
    const std::size_t need = static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels);
    if (conv_.size() < need) conv_ = std::vector<float>(need);
    uint8_t* dst[1] = {reinterpret_cast<uint8_t*>(conv_.data())};
    const int got = swr_convert(swr_.get(), dst, frames,
                                const_cast<const uint8_t**>(frame->extended_data), frames);
    if (got < 0) return fail(fmt::format("decode error: {}", av_text(got)));
    if (got != frames) return fail("decode error: sample conversion lost samples");
    return {};
  }

  std::vector<float>& out_;
  const std::size_t max_;
  To16k* const to16k_;
  uint32_t rate_ = 16000;
  std::vector<float> mono_;  // one frame's mono samples before the 16 kHz conversion
  std::vector<float> conv_;
  std::unique_ptr<SwrContext, SwrDeleter> swr_;
  int swr_format_ = -1;
  AVChannelLayout swr_layout_{};
};

// Samples the track says it holds, at its own rate (0 when it does not say).
uint64_t stated_samples(const AVFormatContext* f, const AVStream* st, uint32_t rate) {
  double seconds = 0;
  if (st->duration != AV_NOPTS_VALUE && st->duration > 0 && st->time_base.den > 0)
    seconds = static_cast<double>(st->duration) * av_q2d(st->time_base);
  else if (f->duration != AV_NOPTS_VALUE && f->duration > 0)
    seconds = static_cast<double>(f->duration) / AV_TIME_BASE;
  const double n = std::ceil(seconds * rate);
  if (!(n > 0)) return 0;
  return n >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(n);
}

// Receives every frame the decoder has ready. Malformed data loses only its own audio: the
// decoder has dropped it, and whatever it still holds comes out with the next packet.
Status drain(AVCodecContext* codec, AVFrame* frame, MonoSink& sink) {
  for (;;) {
    const int err = avcodec_receive_frame(codec, frame);
    if (err == AVERROR(EAGAIN) || err == AVERROR_EOF || err == AVERROR_INVALIDDATA) return {};
    if (err < 0) return fail(fmt::format("decode error: {}", av_text(err)));
    Status st = sink.append(frame);
    av_frame_unref(frame);
    if (!st) return st;
  }
}

}  // namespace

namespace {

Result<Decoded> decode_track(const std::filesystem::path& path, std::size_t max_samples,
                             bool to16k) {
  if (auto loaded = modules::load_ffmpeg(); !loaded) return fail(loaded.error());
  silence_ffmpeg_log();

  // A FIFO or device would block the worker until someone writes to it: only regular files.
  auto opened = platform::files::open_regular(path);
  if (!opened)
    return fail(fmt::format("cannot open {}: {}", utf8::lossy(path.native()), opened.error()));
  Fd file = std::move(*opened);

  auto* io_buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
  if (!io_buffer) return fail("unrecognized audio format: out of memory");
  std::unique_ptr<AVIOContext, IoDeleter> io(
      avio_alloc_context(io_buffer, kIoBufferSize, 0, &file, read_fd, nullptr, seek_fd));
  if (!io) {
    av_free(io_buffer);
    return fail("unrecognized audio format: out of memory");
  }

  // Probe on our own so that "no known container" (the empty file included) and "a container we
  // do not accept" give the reference text, while a recognised but broken header keeps
  // FFmpeg's own description. The container is found by content alone: given the file's name,
  // FFmpeg lets a matching extension pick a demuxer when no content matches at all (a text file
  // named .flac would open as FLAC and report "no audio track"), and among content matches the
  // extension never changes the choice.
  const AVInputFormat* format = nullptr;
  int err = av_probe_input_buffer2(io.get(), &format, "", nullptr, 0, 0);
  if (err == AVERROR_INVALIDDATA || err == AVERROR_EOF ||
      (err >= 0 && (!format || av_match_list(format->name, kAllowedDemuxers, ',') <= 0))) {
    return fail(fmt::format("unrecognized audio format: {}", kNoFormatText));
  }
  if (err < 0) return fail(fmt::format("unrecognized audio format: {}", av_text(err)));

  AVFormatContext* raw_fmt = avformat_alloc_context();
  if (!raw_fmt) return fail("unrecognized audio format: out of memory");
  raw_fmt->pb = io.get();
  raw_fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw_fmt->io_open = refuse_nested_open;
  raw_fmt->format_whitelist = av_strdup(kAllowedDemuxers);
  raw_fmt->protocol_whitelist = av_strdup("file");
  AVDictionary* opts = nullptr;
  // MP4 edit lists would trim the encoder delay; we keep every decoded sample.
  av_dict_set(&opts, "ignore_editlist", "1", 0);
  err = avformat_open_input(&raw_fmt, "", format, &opts);
  av_dict_free(&opts);
  if (err < 0) return fail(fmt::format("unrecognized audio format: {}", av_text(err)));
  std::unique_ptr<AVFormatContext, FormatDeleter> fmt_ctx(raw_fmt);
  // Fills in stream parameters that only the first packets reveal (raw MP3/AAC). A failure here
  // is not fatal: the parameters we need may already be known.
  avformat_find_stream_info(fmt_ctx.get(), nullptr);

  const int stream_index =
      av_find_best_stream(fmt_ctx.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (stream_index < 0) return fail("the file contains no audio track");
  for (unsigned i = 0; i < fmt_ctx->nb_streams; ++i) {
    if (static_cast<int>(i) != stream_index) fmt_ctx->streams[i]->discard = AVDISCARD_ALL;
  }
  const AVCodecParameters* par = fmt_ctx->streams[stream_index]->codecpar;

  const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
  if (!decoder) return fail(fmt::format("unsupported codec: {}", kNoCodecText));
  std::unique_ptr<AVCodecContext, CodecDeleter> codec(avcodec_alloc_context3(decoder));
  if (!codec) return fail("unsupported codec: out of memory");
  err = avcodec_parameters_to_context(codec.get(), par);
  if (err >= 0) {
    // Leave the priming and padding samples in: the decoder reports them instead of cutting them.
    codec->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
    err = avcodec_open2(codec.get(), decoder, nullptr);
  }
  if (err < 0) return fail(fmt::format("unsupported codec: {}", av_text(err)));

  const uint32_t rate = par->sample_rate > 0 ? static_cast<uint32_t>(par->sample_rate) : 16000;

  std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
  if (!packet || !frame) return fail("decode error: out of memory");

  // The limit holds for what is handed on (16 kHz samples, or the file's own), and a track
  // whose stated length is already beyond it is refused before anything is allocated for it.
  const uint64_t stated = stated_samples(fmt_ctx.get(), fmt_ctx->streams[stream_index], rate);
  const std::size_t expected = to16k
                                   ? To16k::outputs_for(stated, rate)
                                   : static_cast<std::size_t>(std::min<uint64_t>(stated, SIZE_MAX));
  if (expected > max_samples) return fail(kTooLongText);

  Decoded result;
  result.sample_rate = to16k ? 16000 : rate;
  // Room for the stated length and a little more (encoder delay and padding are kept), so the
  // buffer normally never moves. Reserved pages cost nothing until written, and a length that
  // cannot be reserved only means the buffer grows as it fills.
  if (expected > 0) {
    try {
      result.samples.reserve(std::min(max_samples, expected + expected / 64 + 8192));
    } catch (const std::bad_alloc&) {
    }
  }
  std::optional<To16k> resampler;
  if (to16k && rate != 16000) resampler.emplace(rate);
  MonoSink sink(result.samples, max_samples, resampler ? &*resampler : nullptr);
  sink.set_rate(rate);
  for (;;) {
    err = av_read_frame(fmt_ctx.get(), packet.get());
    if (err == AVERROR_EOF) break;
    if (err == AVERROR(EAGAIN)) continue;
    if (err < 0) {
      // A truncated file ends like a complete one; anything else is a read failure.
      if (avio_feof(fmt_ctx->pb) && !fmt_ctx->pb->error) break;
      return fail(fmt::format("read error: {}", av_text(err)));
    }
    if (packet->stream_index != stream_index) {
      av_packet_unref(packet.get());
      continue;
    }
    err = avcodec_send_packet(codec.get(), packet.get());
    av_packet_unref(packet.get());
    if (err < 0 && err != AVERROR_INVALIDDATA && err != AVERROR(EAGAIN)) {
      return fail(fmt::format("decode error: {}", av_text(err)));
    }
    if (auto st = drain(codec.get(), frame.get(), sink); !st) return std::unexpected(st.error());
  }
  // Flush: decoders that hold frames back release them now.
  if (avcodec_send_packet(codec.get(), nullptr) >= 0) {
    if (auto st = drain(codec.get(), frame.get(), sink); !st) return std::unexpected(st.error());
  }

  if (auto st = sink.finish(); !st) return std::unexpected(st.error());

  if (result.samples.empty()) return fail("no audio could be decoded from the file");
  // A stated length far beyond the real one leaves reserved room that the job would hold on to.
  if (result.samples.capacity() - result.samples.size() > result.samples.size() / 8 + 65536)
    result.samples.shrink_to_fit();
  return result;
}

}  // namespace

Result<Decoded> decode_file(const std::filesystem::path& path) {
  return decode_track(path, kMaxSamples, false);
}

Result<Decoded> decode_file(const std::filesystem::path& path, std::size_t max_samples) {
  return decode_track(path, max_samples, false);
}

Result<Decoded> decode_file_16k(const std::filesystem::path& path, std::size_t max_samples) {
  return decode_track(path, max_samples, true);
}

}  // namespace decode

namespace stt {

std::size_t to_16k_length(std::size_t n, uint32_t rate) {
  return decode::To16k::outputs_for(n, rate);
}

std::vector<float> to_16k_mono(std::vector<float> samples, uint32_t rate) {
  if (rate == 16000 || rate == 0) return samples;
  const std::size_t n = samples.size();
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(static_cast<uint64_t>(n) * 16000 / rate) + 16);
  if (n > 0) {
    const double step = static_cast<double>(rate) / 16000.0;
    const double last_index = static_cast<double>(n - 1);
    const float* in = samples.data();
    double pos = 0.0;
    do {
      const double fl = std::floor(pos);
      const std::size_t i = static_cast<std::size_t>(fl);
      const float a = in[i];
      const float b = in[std::min(i + 1, n - 1)];
      const float frac = static_cast<float>(pos - fl);
      out.push_back(a + (b - a) * frac);
      pos += step;
    } while (pos <= last_index);
  }
  std::vector<float>().swap(samples);
  return out;
}

}  // namespace stt
