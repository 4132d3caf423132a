#include "app_core/decode.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <mutex>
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

// Turns one decoded frame into mono and appends it, reusing one conversion buffer across frames.
class MonoSink {
 public:
  MonoSink(std::vector<float>& out, std::size_t max_samples) : out_(out), max_(max_samples) {}
  ~MonoSink() { av_channel_layout_uninit(&swr_layout_); }
  MonoSink(const MonoSink&) = delete;
  MonoSink& operator=(const MonoSink&) = delete;

  Status append(const AVFrame* frame) {
    const int channels = frame->ch_layout.nb_channels;
    const int frames = frame->nb_samples;
    if (channels <= 0 || frames <= 0) return {};
    if (static_cast<std::size_t>(frames) > max_ - out_.size())
      return fail("audio clip too long for a single call");
    grow(out_.size() + static_cast<std::size_t>(frames));

    const auto fmt = static_cast<AVSampleFormat>(frame->format);
    if (fmt == AV_SAMPLE_FMT_FLTP) {
      // Already 32-bit float: averaging straight from the planes adds the same values in the same
      // order as averaging the interleaved copy would.
      mix_planar(reinterpret_cast<const float* const*>(frame->extended_data), channels, frames);
      return {};
    }
    if (fmt == AV_SAMPLE_FMT_FLT) {
      mix_interleaved(reinterpret_cast<const float*>(frame->extended_data[0]), channels, frames);
      return {};
    }
    if (auto st = convert(frame, channels, frames); !st) return st;
    mix_interleaved(conv_.data(), channels, frames);
    return {};
  }

 private:
  // Doubling growth, but never past the limit, so the biggest clip we accept is also the biggest
  // buffer we ever hold.
  void grow(std::size_t needed) {
    if (needed <= out_.capacity()) return;
    out_.reserve(std::min(std::max(needed, out_.capacity() * 2), max_));
  }

  void mix_planar(const float* const* planes, int channels, int frames) {
    if (channels == 1) {
      out_.insert(out_.end(), planes[0], planes[0] + frames);
      return;
    }
    const float divisor = static_cast<float>(channels);
    for (int i = 0; i < frames; ++i) {
      float sum = planes[0][i];
      for (int c = 1; c < channels; ++c) sum += planes[c][i];
      out_.push_back(sum / divisor);
    }
  }

  void mix_interleaved(const float* x, int channels, int frames) {
    if (channels == 1) {
      out_.insert(out_.end(), x, x + frames);
      return;
    }
    const float divisor = static_cast<float>(channels);
    for (int i = 0; i < frames; ++i, x += channels) {
      float sum = x[0];
      for (int c = 1; c < channels; ++c) sum += x[c];
      out_.push_back(sum / divisor);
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
  std::vector<float> conv_;
  std::unique_ptr<SwrContext, SwrDeleter> swr_;
  int swr_format_ = -1;
  AVChannelLayout swr_layout_{};
};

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

Result<Decoded> decode_file(const std::filesystem::path& path) {
  return decode_file(path, kMaxSamples);
}

Result<Decoded> decode_file(const std::filesystem::path& path, std::size_t max_samples) {
  silence_ffmpeg_log();

  Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    const int open_errno = errno;  // before anything else can overwrite it
    return fail(fmt::format("cannot open {}: {}", utf8::lossy(path.native()),
                            platform::os_error(open_errno)));
  }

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

  Decoded result;
  result.sample_rate = rate;
  MonoSink sink(result.samples, max_samples);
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

  if (result.samples.empty()) return fail("no audio could be decoded from the file");
  return result;
}

}  // namespace decode

namespace stt {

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
