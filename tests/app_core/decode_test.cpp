#include "app_core/decode.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/audio_fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;

constexpr const char* kUnrecognized =
    "unrecognized audio format: unsupported feature: core (probe): no suitable format reader found";
constexpr const char* kUnsupportedCodec =
    "unsupported codec: unsupported feature: core (codec):unsupported codec";

// The ffmpeg command line's decode of the first audio track, all channels kept, as raw floats.
// Same decoders as ours, but the CLI trims encoder delay and padding where the container says so.
std::vector<float> ffmpeg_decode(const fs::path& in, int channels) {
  const fs::path raw = fs::path(in.string() + ".ref.f32");
  ts::run_tool({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", in.string(), "-map",
                "0:a:0", "-c:a", "pcm_f32le", "-f", "f32le", raw.string()});
  const std::string bytes = ts::read_file(raw);
  std::vector<float> v(bytes.size() / sizeof(float));
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
  if (channels == 1) return v;
  std::vector<float> mono;
  for (std::size_t i = 0; i + channels <= v.size(); i += channels) {
    float sum = v[i];
    for (int c = 1; c < channels; ++c) sum += v[i + c];
    mono.push_back(sum / static_cast<float>(channels));
  }
  return mono;
}

void write_bytes(const fs::path& p, const std::string& bytes) { ts::write_file(p, bytes); }

std::string le16(uint16_t v) { return std::string{char(v & 0xff), char(v >> 8)}; }
std::string le32(uint32_t v) {
  return std::string{char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char(v >> 24)};
}

// A canonical 44-byte WAV header: PCM 16-bit mono at `rate`, `data_bytes` of data announced.
std::string wav_header(uint16_t format_tag, uint32_t data_bytes, uint32_t rate = 16000) {
  return "RIFF" + le32(36 + data_bytes) + "WAVE" + "fmt " + le32(16) + le16(format_tag) + le16(1) +
         le32(rate) + le32(rate * 2) + le16(2) + le16(16) + "data" + le32(data_bytes);
}

// Bit for bit, so that NaN samples compare too.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Shared fixture folder: files are generated once per test program, when first asked for.
class Decode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (ts::audio_tools_available()) dir_ = std::make_unique<ts::TempDir>();
  }
  static void TearDownTestSuite() {
    made_.clear();
    dir_.reset();
  }
  void SetUp() override {
    if (!dir_) GTEST_SKIP() << "sox, espeak-ng or ffmpeg missing";
  }

  using Maker = std::function<fs::path(const fs::path& dir)>;
  static fs::path fixture(const std::string& name, const Maker& make) {
    if (auto it = made_.find(name); it != made_.end()) return it->second;
    return made_[name] = make(dir_->path());
  }

  // Spoken words, 16 kHz mono 16-bit PCM.
  static fs::path speech16k() {
    return fixture("speech16k.wav", [](const fs::path& d) {
      return ts::speech_wav(d, "speech16k.wav", "one two three four five", 16000, 1);
    });
  }
  // A 440 Hz tone on the left channel, silence on the right, 44.1 kHz.
  static fs::path tone_stereo() {
    return fixture("tone_stereo.wav", [](const fs::path& d) {
      return ts::tone_wav(d, "tone_stereo.wav", 1.0, 44100, 2);
    });
  }
  static inline std::unique_ptr<ts::TempDir> dir_;
  static inline std::map<std::string, fs::path> made_;
};

// How a decoded result is checked against the ffmpeg command line's decode of the same file.
enum class Compare {
  Exact,     // the same samples, one for one
  KeepsAll,  // ours is longer (delay/padding kept) and contains the CLI's samples unchanged
  Same,      // exact, or contains (containers whose trimming is not guaranteed either way)
};

struct SuccessCase {
  std::string name;
  std::function<fs::path()> make;
  uint32_t rate;
  int channels;  // of the source, for averaging the CLI's output
  Compare compare;
};

// Where `ref` sits inside `ours`, or nullopt.
std::optional<std::size_t> find_inside(const std::vector<float>& ours,
                                       const std::vector<float>& ref) {
  if (ref.size() > ours.size()) return std::nullopt;
  for (std::size_t d = 0; d + ref.size() <= ours.size(); ++d) {
    if (std::equal(ref.begin(), ref.end(), ours.begin() + static_cast<std::ptrdiff_t>(d))) return d;
  }
  return std::nullopt;
}

fs::path converted(const fs::path& src, const std::string& name,
                   const std::vector<std::string>& args) {
  const fs::path out = src.parent_path() / name;
  if (fs::exists(out)) return out;
  return ts::ffmpeg_convert(src, out, args);
}

TEST_F(Decode, FormatsDecodeToTheMeanOfTheirChannels) {
  const std::vector<SuccessCase> cases = {
      {"wav pcm mono 16k", [] { return speech16k(); }, 16000, 1, Compare::Exact},
      {"wav pcm stereo 44.1k", [] { return tone_stereo(); }, 44100, 2, Compare::Exact},
      {"wav pcm stereo 48k speech",
       [] {
         return fixture("speech48k.wav", [](const fs::path& d) {
           return ts::speech_wav(d, "speech48k.wav", "six seven eight", 48000, 2);
         });
       },
       48000, 2, Compare::Exact},
      {"wav pcm 24-bit stereo",
       [] {
         return converted(tone_stereo(), "s24.wav", {"-c:a", "pcm_s24le"});
       },
       44100, 2, Compare::Exact},
      {"wav ima adpcm mono",
       [] {
         return converted(speech16k(), "ima.wav", {"-c:a", "adpcm_ima_wav"});
       },
       16000, 1, Compare::Exact},
      {"wav ms adpcm stereo",
       [] {
         return converted(tone_stereo(), "ms.wav", {"-c:a", "adpcm_ms"});
       },
       44100, 2, Compare::Exact},
      {"mp3 stereo",
       [] {
         return converted(tone_stereo(), "a.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"});
       },
       44100, 2, Compare::KeepsAll},
      {"m4a aac stereo",
       [] {
         return converted(tone_stereo(), "a.m4a", {"-c:a", "aac", "-b:a", "96k"});
       },
       44100, 2, Compare::KeepsAll},
      {"aac adts mono",
       [] {
         return converted(speech16k(), "a.aac", {"-c:a", "aac", "-b:a", "48k"});
       },
       16000, 1, Compare::Same},
      {"flac stereo",
       [] {
         return converted(tone_stereo(), "a.flac", {"-c:a", "flac"});
       },
       44100, 2, Compare::Exact},
      {"ogg vorbis stereo",
       [] {
         return converted(tone_stereo(), "a.ogg", {"-c:a", "libvorbis"});
       },
       44100, 2, Compare::KeepsAll},
      {"webm vorbis mono",
       [] {
         return converted(speech16k(), "a.webm", {"-c:a", "libvorbis"});
       },
       16000, 1, Compare::Same},
      {"matroska vorbis stereo",
       [] {
         return converted(tone_stereo(), "a.mka", {"-c:a", "libvorbis"});
       },
       44100, 2, Compare::Same},
      {"matroska with video and audio",
       [] {
         return fixture("av.mkv", [](const fs::path& d) {
           ts::run_tool({"ffmpeg",
                         "-nostdin",
                         "-loglevel",
                         "error",
                         "-y",
                         "-f",
                         "lavfi",
                         "-i",
                         "testsrc=size=32x24:rate=5",
                         "-i",
                         speech16k().string(),
                         "-map",
                         "0:v",
                         "-map",
                         "1:a",
                         "-t",
                         "1",
                         "-c:v",
                         "ffv1",
                         "-c:a",
                         "flac",
                         (d / "av.mkv").string()});
           return d / "av.mkv";
         });
       },
       16000, 1, Compare::Exact},
      {"no extension",
       [] {
         return fixture("noext", [](const fs::path& d) {
           fs::copy_file(speech16k(), d / "noext");
           return d / "noext";
         });
       },
       16000, 1, Compare::Exact},
      {"extension not valid UTF-8",
       [] {
         return fixture("badext", [](const fs::path& d) {
           fs::copy_file(converted(tone_stereo(), "a.flac", {"-c:a", "flac"}), d / "clip.\xff\xfe");
           return d / "clip.\xff\xfe";
         });
       },
       44100, 2, Compare::Exact},
      {"mp3 named .wav is found by its content",
       [] {
         return fixture("mp3.wav", [](const fs::path& d) {
           fs::copy_file(converted(tone_stereo(), "a.mp3", {"-c:a", "libmp3lame"}), d / "mp3.wav");
           return d / "mp3.wav";
         });
       },
       44100, 2, Compare::KeepsAll},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = c.make();
    const auto got = decode::decode_file(path);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->sample_rate, c.rate);
    // Converted while decoding: exactly the whole-file conversion of the same samples.
    const auto k16 = decode::decode_file_16k(path);
    ASSERT_TRUE(k16.has_value()) << k16.error();
    EXPECT_EQ(k16->sample_rate, 16000u);
    EXPECT_TRUE(same_bits(k16->samples, stt::to_16k_mono(got->samples, got->sample_rate)))
        << "16 kHz while decoding: " << k16->samples.size() << " samples";
    const std::vector<float> ref = ffmpeg_decode(path, c.channels);
    ASSERT_FALSE(ref.empty());
    const auto at = find_inside(got->samples, ref);
    switch (c.compare) {
      case Compare::Exact:
        EXPECT_TRUE(got->samples == ref)
            << "ours " << got->samples.size() << " samples, ffmpeg " << ref.size();
        break;
      case Compare::KeepsAll:
        EXPECT_GT(got->samples.size(), ref.size()) << "encoder delay or padding was trimmed";
        EXPECT_TRUE(at.has_value()) << "ours " << got->samples.size() << ", ffmpeg " << ref.size();
        break;
      case Compare::Same:
        EXPECT_TRUE(at.has_value()) << "ours " << got->samples.size() << ", ffmpeg " << ref.size();
        break;
    }
  }
}

TEST_F(Decode, PcmIsScaledToFullScaleAndStereoIsAveraged) {
  int rate = 0, channels = 0;
  const auto mono = ts::read_pcm16_wav(speech16k(), &rate, &channels);
  ASSERT_EQ(channels, 1);
  const auto got = decode::decode_file(speech16k());
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->samples, mono);

  const auto lr = ts::read_pcm16_wav(tone_stereo(), &rate, &channels);
  ASSERT_EQ(channels, 2);
  const auto st = decode::decode_file(tone_stereo());
  ASSERT_TRUE(st.has_value()) << st.error();
  ASSERT_EQ(st->samples.size(), lr.size() / 2);
  float peak = 0;
  for (std::size_t i = 0; i < st->samples.size(); ++i) {
    ASSERT_EQ(lr[2 * i + 1], 0.0f);
    ASSERT_EQ(st->samples[i], lr[2 * i] / 2.0f) << i;  // right is silent: half of left
    peak = std::max(peak, std::fabs(st->samples[i]));
  }
  EXPECT_NEAR(peak, 0.25f, 0.01f);
}

fs::path notes(const fs::path& dir, const std::string& name) {
  write_bytes(dir / name, "These are my meeting notes, not audio.\nSecond line.\n");
  return dir / name;
}

struct ErrorCase {
  std::string name;
  std::function<fs::path(const fs::path& dir)> make;
  std::string want;  // "{path}" stands for the file's path
};

TEST_F(Decode, FailuresGiveTheirTexts) {
  const std::vector<ErrorCase> cases = {
      {"missing file", [](const fs::path& d) { return d / "missing.wav"; },
       "cannot open {path}: No such file or directory"},
      {"missing file, name not valid UTF-8",
       [](const fs::path& d) { return d / "missing\xff.wav"; },
       "cannot open {dir}/missing\xEF\xBF\xBD.wav: No such file or directory"},
      {"empty file named .mp3",
       [](const fs::path& d) {
         write_bytes(d / "empty.mp3", "");
         return d / "empty.mp3";
       },
       kUnrecognized},
      // The extension is no container: the content must be one.
      {"text named .wav", [](const fs::path& d) { return notes(d, "notes.wav"); }, kUnrecognized},
      {"text named .mp3", [](const fs::path& d) { return notes(d, "notes.mp3"); }, kUnrecognized},
      {"text named .aac", [](const fs::path& d) { return notes(d, "notes.aac"); }, kUnrecognized},
      {"text named .flac", [](const fs::path& d) { return notes(d, "notes.flac"); }, kUnrecognized},
      {"text named .ogg", [](const fs::path& d) { return notes(d, "notes.ogg"); }, kUnrecognized},
      {"text named .m4a", [](const fs::path& d) { return notes(d, "notes.m4a"); }, kUnrecognized},
      {"text named .webm", [](const fs::path& d) { return notes(d, "notes.webm"); }, kUnrecognized},
      {"concat list naming a local file",
       [](const fs::path& d) {
         write_bytes(d / "list.ffconcat",
                     "ffconcat version 1.0\nfile '" + speech16k().string() + "'\n");
         return d / "list.ffconcat";
       },
       kUnrecognized},
      {"HLS playlist naming a local file",
       [](const fs::path& d) {
         write_bytes(d / "list.m3u8",
                     "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:2.0,\n" +
                         converted(speech16k(), "a.aac", {"-c:a", "aac"}).string() +
                         "\n#EXT-X-ENDLIST\n");
         return d / "list.m3u8";
       },
       kUnrecognized},
      {"container outside the supported set (AIFF)",
       [](const fs::path&) { return converted(speech16k(), "a.aiff", {}); }, kUnrecognized},
      {"video only",
       [](const fs::path& d) {
         ts::run_tool({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                       "testsrc=size=32x24:rate=5", "-t", "1", "-c:v", "ffv1",
                       (d / "video.mkv").string()});
         return d / "video.mkv";
       },
       "the file contains no audio track"},
      {"unknown WAV codec tag",
       [](const fs::path& d) {
         write_bytes(d / "tag.wav", wav_header(0x3412, 64) + std::string(64, '\x10'));
         return d / "tag.wav";
       },
       kUnsupportedCodec},
      // Either would block the worker (a FIFO until a writer comes) or read nonsense.
      {"FIFO",
       [](const fs::path& d) {
         EXPECT_EQ(::mkfifo((d / "pipe.wav").c_str(), 0600), 0);
         return d / "pipe.wav";
       },
       "cannot open {path}: not a regular file"},
      {"folder", [](const fs::path& d) { return d; }, "cannot open {path}: not a regular file"},
      {"audio track without packets",
       [](const fs::path& d) {
         write_bytes(d / "nodata.wav", wav_header(1, 0));
         return d / "nodata.wav";
       },
       "no audio could be decoded from the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = c.make(dir_->path());
    const auto got = decode::decode_file(path);
    ASSERT_FALSE(got.has_value()) << got->samples.size() << " samples";
    std::string want = c.want;
    if (auto at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, path.string());
    if (auto at = want.find("{dir}"); at != std::string::npos)
      want.replace(at, 5, dir_->path().string());
    EXPECT_EQ(got.error(), want);
    const auto k16 = decode::decode_file_16k(path);
    ASSERT_FALSE(k16.has_value());
    EXPECT_EQ(k16.error(), want);
  }
}

TEST_F(Decode, CorruptPacketIsSkipped) {
  // Matroska/FLAC: break the frame sync code of a packet in the middle. FLAC frames stand alone,
  // so exactly that packet's samples go missing and everything around them is unchanged.
  const fs::path good = converted(tone_stereo(), "corrupt-src.mka", {"-c:a", "flac"});
  const auto whole = decode::decode_file(good);
  ASSERT_TRUE(whole.has_value()) << whole.error();

  const fs::path listing = dir_->path() / "packets.csv";
  ts::run_tool({"sh", "-c",
                "ffprobe -v error -select_streams a -show_entries packet=pos -of csv=p=0 \"$1\" > "
                "\"$2\"",
                "sh", good.string(), listing.string()});
  std::vector<long> positions;
  std::istringstream lines(ts::read_file(listing));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) positions.push_back(std::stol(line));
  ASSERT_GE(positions.size(), 5u);
  const long pos = positions[positions.size() / 2];
  std::string bytes = ts::read_file(good);
  // A SimpleBlock body: track number (0x81), timecode (2 bytes), flags (1 byte), then the frame.
  ASSERT_EQ(static_cast<unsigned char>(bytes[pos]), 0x81);
  ASSERT_EQ(static_cast<unsigned char>(bytes[pos + 4]), 0xFF);
  bytes[pos + 4] = bytes[pos + 5] = 0;
  const fs::path bad = dir_->path() / "corrupt.mka";
  write_bytes(bad, bytes);

  const auto got = decode::decode_file(bad);
  ASSERT_TRUE(got.has_value()) << got.error();
  const auto& w = whole->samples;
  const auto& g = got->samples;
  ASSERT_LT(g.size(), w.size());
  const std::size_t lost = w.size() - g.size();
  EXPECT_LE(lost, 8192u) << "more than one packet went missing";
  const std::size_t same =
      static_cast<std::size_t>(std::mismatch(g.begin(), g.end(), w.begin()).first - g.begin());
  EXPECT_GT(same, 0u);
  EXPECT_TRUE(std::equal(g.begin() + same, g.end(), w.begin() + same + lost))
      << "the audio after the damaged packet changed";
}

TEST_F(Decode, TruncatedFileKeepsWhatItHas) {
  // An M4A keeps its index in front here: truncation then cuts packets, not the index.
  const std::vector<std::pair<std::string, std::vector<std::string>>> files = {
      {"a.flac", {"-c:a", "flac"}},
      {"a.mp3", {"-c:a", "libmp3lame"}},
      {"front.m4a", {"-c:a", "aac", "-movflags", "+faststart"}}};
  for (const auto& [name, args] : files) {
    SCOPED_TRACE(name);
    const fs::path full = converted(tone_stereo(), name, args);
    const std::string bytes = ts::read_file(full);
    const fs::path cut = dir_->path() / ("cut-" + name);
    write_bytes(cut, bytes.substr(0, bytes.size() * 2 / 3));
    const auto whole = decode::decode_file(full);
    const auto got = decode::decode_file(cut);
    ASSERT_TRUE(whole.has_value()) << whole.error();
    ASSERT_TRUE(got.has_value()) << got.error();
    ASSERT_GT(got->samples.size(), 0u);
    ASSERT_LT(got->samples.size(), whole->samples.size());
    // What was read decodes exactly as in the complete file, except possibly the torn last frame.
    const std::size_t check = got->samples.size() > 2048 ? got->samples.size() - 2048 : 0;
    EXPECT_TRUE(
        std::equal(got->samples.begin(), got->samples.begin() + check, whole->samples.begin()));
  }
}

TEST_F(Decode, StopsAtTheSampleLimit) {
  const fs::path path = speech16k();
  const auto whole = decode::decode_file(path);
  ASSERT_TRUE(whole.has_value()) << whole.error();
  const std::size_t n = whole->samples.size();

  const auto at_limit = decode::decode_file(path, n);
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
  EXPECT_EQ(at_limit->samples.size(), n);
  EXPECT_LE(at_limit->samples.capacity(), n) << "the buffer grew past the limit";

  const auto over = decode::decode_file(path, n - 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "audio clip too long for a single call");

  // At 16 kHz the limit counts the converted samples.
  const fs::path stereo = tone_stereo();
  const auto k16 = decode::decode_file_16k(stereo);
  ASSERT_TRUE(k16.has_value()) << k16.error();
  const std::size_t m = k16->samples.size();
  const auto k16_at = decode::decode_file_16k(stereo, m);
  ASSERT_TRUE(k16_at.has_value()) << k16_at.error();
  EXPECT_EQ(k16_at->samples.size(), m);
  EXPECT_LE(k16_at->samples.capacity(), m) << "the buffer grew past the limit";
  const auto k16_over = decode::decode_file_16k(stereo, m - 1);
  ASSERT_FALSE(k16_over.has_value());
  EXPECT_EQ(k16_over.error(), "audio clip too long for a single call");
}

TEST_F(Decode, TinyRatesAreBoundedAtSixteenKilohertz) {
  // Few samples at a very low stated rate make many 16 kHz samples: 8 Hz makes 2,000 of each,
  // 1 Hz 16,000. The limit counts those, and a file already past it by its stated length is
  // refused before its samples are made.
  struct Case {
    uint32_t rate;
    uint32_t samples;
    std::size_t limit;
    bool ok;
  };
  const Case cases[] = {
      {8, 1000, 2'000'000, true},
      {8, 1000, 1'000'000, false},
      {1, 200'000, decode::kMaxSamples, false},  // 3.2e9 samples at 16 kHz
      {1, 1'000, 20'000'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.samples << " samples at " << c.rate << " Hz");
    const fs::path path =
        dir_->path() / ("rate" + std::to_string(c.rate) + "-" + std::to_string(c.samples) + ".wav");
    std::string pcm(c.samples * 2, '\0');
    for (uint32_t i = 0; i < c.samples; ++i) pcm[2 * i + 1] = static_cast<char>(i % 64);
    write_bytes(path, wav_header(1, c.samples * 2, c.rate) + pcm);
    const auto got = decode::decode_file_16k(path, c.limit);
    if (!c.ok) {
      ASSERT_FALSE(got.has_value()) << got->samples.size();
      EXPECT_EQ(got.error(), "audio clip too long for a single call");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    const auto whole = decode::decode_file(path);
    ASSERT_TRUE(whole.has_value()) << whole.error();
    ASSERT_EQ(whole->sample_rate, c.rate);
    EXPECT_TRUE(same_bits(got->samples, stt::to_16k_mono(whole->samples, c.rate)));
    EXPECT_LE(got->samples.size(), c.limit);
  }
}

TEST_F(Decode, SixteenKilohertzWhileDecodingIsTheWholeConversion) {
  // Rates above and below 16 kHz, odd ratios, frames of every size the decoders make.
  const std::vector<std::pair<std::string, std::vector<std::string>>> files = {
      {"r8000.wav", {"-ar", "8000"}},
      {"r11025.flac", {"-ar", "11025", "-c:a", "flac"}},
      {"r22050.mp3", {"-ar", "22050", "-c:a", "libmp3lame"}},
      {"r32000.ogg", {"-ar", "32000", "-c:a", "libvorbis"}},
      {"r96000.wav", {"-ar", "96000", "-ac", "2"}},
      {"r44100.m4a", {"-ar", "44100", "-c:a", "aac"}},
  };
  for (const auto& [name, args] : files) {
    SCOPED_TRACE(name);
    const fs::path path = converted(speech16k(), name, args);
    const auto whole = decode::decode_file(path);
    ASSERT_TRUE(whole.has_value()) << whole.error();
    const auto got = decode::decode_file_16k(path);
    ASSERT_TRUE(got.has_value()) << got.error();
    const auto want = stt::to_16k_mono(whole->samples, whole->sample_rate);
    EXPECT_TRUE(same_bits(got->samples, want))
        << "ours " << got->samples.size() << ", whole conversion " << want.size();
  }
}

// --- stt::to_16k_mono --------------------------------------------------------------------------

std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
  return v;
}

TEST(To16kMono, OutputLengths) {
  struct Case {
    std::size_t n;
    uint32_t rate;
    std::size_t want;
  };
  const Case cases[] = {
      {48000, 48000, 16000}, {8000, 8000, 15999},   {44100, 44100, 16000}, {22050, 22050, 16000},
      {1, 44100, 1},         {1, 8000, 1},          {0, 44100, 0},         {0, 8000, 0},
      {2, 8000, 3},          {16000, 16000, 16000}, {5, 96000, 1},         {7, 96000, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stt::to_16k_mono(ramp(c.n), c.rate).size(), c.want)
        << c.n << " samples at " << c.rate;
  }
}

TEST(To16kMono, SixteenKilohertzIsReturnedUnchanged) {
  const std::vector<float> in = {0.5f, NAN, -1.0f, 1e-30f};
  const auto out = stt::to_16k_mono(in, 16000);
  ASSERT_EQ(out.size(), in.size());
  EXPECT_EQ(std::memcmp(out.data(), in.data(), in.size() * sizeof(float)), 0);
}

TEST(To16kMono, InterpolatesAtRepeatedAdditionPositions) {
  // 48 kHz: positions 0, 3, 6, …, 47,997 exactly.
  const auto down = stt::to_16k_mono(ramp(48000), 48000);
  ASSERT_EQ(down.size(), 16000u);
  for (std::size_t k = 0; k < down.size(); ++k) ASSERT_EQ(down[k], 3.0f * k) << k;

  // 8 kHz: every second output lies halfway; the last position is the last sample.
  std::vector<float> in = {1.0f, 3.0f, -5.0f};
  EXPECT_EQ(stt::to_16k_mono(in, 8000), (std::vector<float>{1.0f, 2.0f, 3.0f, -1.0f, -5.0f}));

  // 44.1 kHz: the fraction is narrowed to float before the float interpolation.
  std::vector<float> x(1000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.3f * static_cast<float>(i));
  const auto out = stt::to_16k_mono(x, 44100);
  double pos = 0;
  std::size_t k = 0;
  for (; pos <= 999.0; pos += 2.75625, ++k) {
    ASSERT_LT(k, out.size());
    const std::size_t i = static_cast<std::size_t>(std::floor(pos));
    const float a = x[i], b = x[std::min<std::size_t>(i + 1, 999)];
    ASSERT_EQ(out[k], a + (b - a) * static_cast<float>(pos - std::floor(pos))) << k;
  }
  EXPECT_EQ(k, out.size());
}

}  // namespace
