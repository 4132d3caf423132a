// The diarizer: loading and its refusals, the model's metadata, the streaming step and its
// speaker cache, the post-processing into segments, whole-file diarization. The models come from
// tests/tools/gen_diar_model.py (see there what they predict).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include "diarization/sortformer.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using diar_rs::Matrix;
using diar_rs::error::Kind;
using diar_rs::sortformer::parse_metadata_value;
using diar_rs::sortformer::Sortformer;
using diar_rs::sortformer::SpeakerSegment;

const std::string kModels = MM_BINARY_DIR "/test-models/";
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

Sortformer load(const std::string& name) {
  auto s = Sortformer::load(kModels + name);
  if (!s) ADD_FAILURE() << s.error().display();
  return s ? std::move(*s) : Sortformer();
}

TEST(DiarMetadata, ValuesAndDefaults) {
  const struct {
    std::optional<std::string> text;
    uint64_t want;
  } cases[] = {
      {"64", 64},
      {"+64", 64},
      {"0", 0},
      {"4096", 4096},
      {std::nullopt, 7},
      {"", 7},
      {"+", 7},
      {"-", 7},
      {"-1", 7},
      {" 64", 7},
      {"64 ", 7},
      {"6.4", 7},
      {"++1", 7},
      {"+-1", 7},
      {"0x10", 7},
      {"4097", 7},
      {"18446744073709551615", 7},
      {"18446744073709551616", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<absent>"));
    EXPECT_EQ(parse_metadata_value(c.text, 7), c.want);
  }
}

TEST(DiarLoad, ReadsTheModelsMetadataOrTakesTheDefaults) {
  Sortformer plain = load("diar-test.onnx");
  EXPECT_EQ(plain.chunk_len, 124u);
  EXPECT_EQ(plain.fifo_len, 124u);
  EXPECT_EQ(plain.spkcache_len, 188u);
  EXPECT_EQ(plain.right_context, 1u);
  // "64", "+100", " 7" and "4097".
  Sortformer meta = load("diar-test-meta.onnx");
  EXPECT_EQ(meta.chunk_len, 64u);
  EXPECT_EQ(meta.fifo_len, 100u);
  EXPECT_EQ(meta.spkcache_len, 188u);
  EXPECT_EQ(meta.right_context, 1u);
  EXPECT_EQ(meta.mel_filters, diar_rs::sortformer::mel_filter_bank());
  EXPECT_EQ(meta.spkcache.rows, 0u);
  EXPECT_FALSE(meta.spkcache_preds);
}

TEST(DiarLoad, Refusals) {
  testing_support::TempDir dir;
  const auto missing = dir.path() / "missing.onnx";
  const auto fifo = dir.path() / "fifo.onnx";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto junk = dir.path() / "junk.onnx";
  std::ofstream(junk) << "not a model";
  const struct {
    std::filesystem::path path;
    Kind kind;
    std::string text;  // the start of the display
  } cases[] = {
      {missing, Kind::Runtime,
       "ONNX Runtime error: File at `" + missing.string() + "` does not exist"},
      {fifo, Kind::Runtime,
       "ONNX Runtime error: File at `" + fifo.string() + "` is not a regular file"},
      {dir.path(), Kind::Runtime, "ONNX Runtime error: File at `"},
      {junk, Kind::Runtime, "ONNX Runtime error: "},
      {kModels + "diar-test-renamed.onnx", Kind::Model,
       "Model error: the model does not fit: unexpected input \"features\""},
      {kModels + "diar-test-int32.onnx", Kind::Model,
       "Model error: the model does not fit: input \"chunk_lengths\" has element type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto s = Sortformer::load(c.path);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, c.kind);
    EXPECT_EQ(s.error().display().rfind(c.text, 0), 0u) << s.error().display();
  }
}

TEST(DiarError, Displays) {
  using diar_rs::error::Error;
  EXPECT_EQ((Error{Kind::Io, "x"}).display(), "IO error: x");
  EXPECT_EQ((Error{Kind::Runtime, "x"}).display(), "ONNX Runtime error: x");
  EXPECT_EQ((Error{Kind::Audio, "x"}).display(), "Audio processing error: x");
  EXPECT_EQ((Error{Kind::Model, "x"}).display(), "Model error: x");
}

// ---- streaming -------------------------------------------------------------------------------

struct Trace {
  size_t fifo, cache;
  bool compressed;
};

std::vector<Trace> run_steps(Sortformer& s, size_t steps) {
  const size_t window = (s.chunk_len + s.right_context) * 8;
  Matrix chunk(window, 128);
  std::fill(chunk.data.begin(), chunk.data.end(), -16.635532f);
  std::vector<Trace> out;
  for (size_t i = 0; i < steps; ++i) {
    auto p = s.streaming_update(chunk, window);
    if (!p) {
      ADD_FAILURE() << "step " << i + 1 << ": " << p.error().display();
      break;
    }
    EXPECT_EQ(p->rows, s.chunk_len);
    EXPECT_EQ(p->cols, 4u);
    EXPECT_EQ(s.fifo.rows, s.fifo_preds.rows);
    if (s.spkcache_preds) {
      EXPECT_EQ(s.spkcache_preds->rows, s.spkcache.rows);
    }
    out.push_back({s.fifo.rows, s.spkcache.rows, s.spkcache_preds.has_value()});
  }
  return out;
}

TEST(DiarStreaming, LiveSettingFillsTheFifoThenMovesItAndCompressesAtStepNine) {
  Sortformer s = load("diar-test.onnx");
  s.chunk_len = 26;
  s.reset_state();
  const auto trace = run_steps(s, 10);
  const size_t fifo[] = {26, 52, 78, 104, 26, 52, 78, 104, 26, 52};
  const size_t cache[] = {0, 0, 0, 0, 104, 104, 104, 104, 188, 188};
  ASSERT_EQ(trace.size(), 10u);
  for (size_t i = 0; i < trace.size(); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(trace[i].fifo, fifo[i]);
    EXPECT_EQ(trace[i].cache, cache[i]);
    EXPECT_EQ(trace[i].compressed, i >= 8);
  }
  // Every frame was silence: the profile averaged all 208 frames that left the FIFO.
  EXPECT_EQ(s.silence_frames, 208u);
}

TEST(DiarStreaming, FileSettingPopsOneFrameMoreOnTheSecondStep) {
  Sortformer s = load("diar-test.onnx");
  const auto trace = run_steps(s, 3);
  ASSERT_EQ(trace.size(), 3u);
  EXPECT_EQ(trace[0].fifo, 124u);
  EXPECT_EQ(trace[1].fifo, 123u);
  EXPECT_EQ(trace[2].fifo, 123u);
  EXPECT_EQ(trace[0].cache, 0u);
  EXPECT_EQ(trace[1].cache, 125u);
  EXPECT_EQ(trace[2].cache, 188u);
}

TEST(DiarStreaming, AShortChunkYieldsItsRoundedUpFrames) {
  Sortformer s = load("diar-test.onnx");
  Matrix chunk(1000, 128);
  auto p = s.streaming_update(chunk, 13);
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->rows, 2u);
  EXPECT_EQ(s.fifo.rows, 2u);
}

TEST(DiarStreaming, OutputsWithoutTheCacheRowsAreRefusedAndChangeNothing) {
  Sortformer s = load("diar-test-short.onnx");
  s.chunk_len = 26;
  s.reset_state();
  run_steps(s, 5);
  const Matrix fifo = s.fifo, cache = s.spkcache;
  Matrix chunk(216, 128);
  auto p = s.streaming_update(chunk, 216);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind, Kind::Model);
  EXPECT_EQ(p.error().display(), "Model error: preds are (53, 4), expected at least (156, 4)");
  EXPECT_EQ(s.fifo, fifo);
  EXPECT_EQ(s.spkcache, cache);
}

TEST(DiarStreaming, AFailedStepLeavesEveryPartOfTheStateAsItWas) {
  // File setting: the second step fills the cache (125 silent frames); the third, refused, would
  // have moved 124 more, averaged them into the silence profile and compressed the cache.
  Sortformer s = load("diar-test-short.onnx");
  s.audio_buffer = {1.0f, 2.0f};
  s.processed_samples = 7;
  run_steps(s, 2);
  ASSERT_EQ(s.spkcache.rows, 125u);
  ASSERT_EQ(s.silence_frames, 125u);
  const Sortformer before = [&] {
    Sortformer copy;
    copy.spkcache = s.spkcache;
    copy.fifo = s.fifo;
    copy.fifo_preds = s.fifo_preds;
    copy.silence_embedding = s.silence_embedding;
    copy.spkcache_preds = s.spkcache_preds;
    copy.silence_frames = s.silence_frames;
    copy.processed_samples = s.processed_samples;
    copy.audio_buffer = s.audio_buffer;
    return copy;
  }();
  Matrix chunk(1000, 128);
  std::fill(chunk.data.begin(), chunk.data.end(), -16.635532f);
  auto p = s.streaming_update(chunk, 1000);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind, Kind::Model);
  EXPECT_EQ(s.spkcache, before.spkcache);
  EXPECT_EQ(s.fifo, before.fifo);
  EXPECT_EQ(s.fifo_preds, before.fifo_preds);
  EXPECT_EQ(s.silence_embedding, before.silence_embedding);
  EXPECT_EQ(s.spkcache_preds, before.spkcache_preds);
  EXPECT_EQ(s.silence_frames, before.silence_frames);
  EXPECT_EQ(s.processed_samples, before.processed_samples);
  EXPECT_EQ(s.audio_buffer, before.audio_buffer);
}

// `seconds` of a tone at `hz` (0: silence), 16 kHz, appended to `x`.
void add_tone(std::vector<float>& x, double seconds, double hz) {
  const size_t n = static_cast<size_t>(seconds * 16000);
  for (size_t i = 0; i < n; ++i)
    x.push_back(hz > 0 ? 0.5f * static_cast<float>(std::sin(2 * M_PI * hz * i / 16000.0)) : 0.0f);
}

TEST(DiarStreaming, TheFirstCompressionStartsFromTheModelsViewOfTheOldCacheFrames) {
  Sortformer s = load("diar-test.onnx");
  s.chunk_len = 26;
  s.reset_state();
  // Step 1 hears the low voice, every later step silence: the cache's oldest frames are the only
  // speech, so rows taken from anywhere else (the FIFO, the popped frames) would be silence.
  std::vector<float> low;
  add_tone(low, 2.16, 300);
  auto voiced = s.extract_mel_features(low);
  ASSERT_TRUE(voiced);
  voiced->rows = 216;
  voiced->data.resize(216 * 128);
  auto first = s.streaming_update(*voiced, 216);
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_GT(first->at(0, 0), 0.9f);
  run_steps(s, 4);  // the fifth step moves the first 104 frames into the cache
  ASSERT_EQ(s.spkcache.rows, 104u);
  ASSERT_FALSE(s.spkcache_preds);
  // A cache this small keeps its oldest frames when compressed, so the compressed probabilities
  // show the first rows the compression started from.
  s.spkcache_len = 15;
  run_steps(s, 4);  // the ninth step overflows the cache for the first time
  ASSERT_TRUE(s.spkcache_preds);
  ASSERT_EQ(s.spkcache_preds->rows, 15u);
  for (size_t t = 0; t < 15; ++t) {
    SCOPED_TRACE(t);
    for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(s.spkcache_preds->at(t, k), first->at(t, k), 1e-5f);
  }
}

TEST(DiarStreaming, AStepWithoutAModelIsARuntimeError) {
  Sortformer s;
  auto p = s.streaming_update(Matrix(216, 128), 216);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind, Kind::Runtime);
}

TEST(DiarSilence, OnlyFramesSummingUnderAFifthCount) {
  Sortformer s;
  Matrix embs(3, 512), preds(3, 4);
  std::fill(embs.row(0).begin(), embs.row(0).end(), 1.0f);
  std::fill(embs.row(1).begin(), embs.row(1).end(), 100.0f);
  std::fill(embs.row(2).begin(), embs.row(2).end(), 3.0f);
  const float p[3][4] = {{0.1f, 0.05f, 0, 0}, {0.2f, 0, 0, 0}, {0, 0, 0.1f, kNaN}};
  for (size_t t = 0; t < 3; ++t)
    for (size_t k = 0; k < 4; ++k) preds.at(t, k) = p[t][k];
  s.update_silence_profile(embs, preds);
  EXPECT_EQ(s.silence_frames, 1u);  // exactly 0.2 is speech; NaN is never silent
  EXPECT_EQ(s.silence_embedding.at(0, 0), 1.0f);
  preds.at(2, 3) = 0.0f;
  s.update_silence_profile(embs.slice(2, 3), preds.slice(2, 3));
  EXPECT_EQ(s.silence_frames, 2u);
  EXPECT_EQ(s.silence_embedding.at(0, 511), 2.0f);
}

// ---- speaker cache compression ------------------------------------------------------------------

// A cache of `n` frames whose embedding row r holds r everywhere.
void fill_cache(Sortformer& s, size_t n, const std::function<std::array<float, 4>(size_t)>& p) {
  s.spkcache = Matrix(n, 512);
  s.spkcache_preds = Matrix(n, 4);
  for (size_t r = 0; r < n; ++r) {
    std::fill(s.spkcache.row(r).begin(), s.spkcache.row(r).end(), static_cast<float>(r));
    auto q = p(r);
    std::copy(q.begin(), q.end(), s.spkcache_preds->row(r).begin());
  }
  std::fill(s.silence_embedding.data.begin(), s.silence_embedding.data.end(), -1.0f);
}

TEST(DiarCompression, TwoSpeakersKeepTheirBoostedFramesAndThreeSilenceSlotsEach) {
  Sortformer s;
  fill_cache(s, 200, [](size_t r) {
    return r < 100 ? std::array{0.9f, 0.0f, 0.0f, 0.0f} : std::array{0.0f, 0.9f, 0.0f, 0.0f};
  });
  s.compress_spkcache();
  ASSERT_EQ(s.spkcache.rows, 188u);
  ASSERT_EQ(s.spkcache_preds->rows, 188u);
  // Speaker 0: all 100 frames; speaker 1: its 66 boosted frames and the 10 earliest of the rest
  // (equal scores go to the lower flat index); 3 silence slots after each speaker's block.
  std::vector<float> want;
  for (int r = 0; r < 100; ++r) want.push_back(static_cast<float>(r));
  for (int i = 0; i < 3; ++i) want.push_back(-1.0f);
  for (int r = 100; r < 176; ++r) want.push_back(static_cast<float>(r));
  for (int i = 0; i < 9; ++i) want.push_back(-1.0f);
  for (size_t i = 0; i < 188; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.spkcache.at(i, 0), want[i]);
    EXPECT_EQ(s.spkcache.at(i, 511), want[i]);
    const float p0 = want[i] < 0 ? 0.0f : want[i] < 100 ? 0.9f : 0.0f;
    EXPECT_EQ(s.spkcache_preds->at(i, 0), p0);
  }
}

TEST(DiarCompression, WithoutSpeechEverySlotIsSilence) {
  Sortformer s;
  fill_cache(s, 190, [](size_t r) { return std::array{0.3f, kNaN, 0.5f, r % 2 ? 0.1f : 0.0f}; });
  s.compress_spkcache();
  ASSERT_EQ(s.spkcache.rows, 188u);
  for (float v : s.spkcache.data) ASSERT_EQ(v, -1.0f);
  for (float v : s.spkcache_preds->data) ASSERT_EQ(v, 0.0f);
}

TEST(DiarCompression, ASmallCacheKeepsItsOldestFrames) {
  Sortformer s;
  s.spkcache_len = 10;
  fill_cache(s, 14, [](size_t) { return std::array{0.9f, 0.0f, 0.0f, 0.0f}; });
  s.compress_spkcache();
  ASSERT_EQ(s.spkcache.rows, 10u);
  EXPECT_EQ(s.spkcache.at(9, 0), 9.0f);
  EXPECT_EQ(s.spkcache_preds->rows, 10u);
}

TEST(DiarCompression, BoostSkipsDisabledScoresAndPrefersEarlierFrames) {
  Matrix scores(4, 4);
  const float col0[] = {1.0f, -kInf, 1.0f, 1.0f};
  for (size_t t = 0; t < 4; ++t) scores.at(t, 0) = col0[t];
  scores.at(0, 1) = -kInf;
  scores.at(1, 1) = -kInf;
  Matrix out = Sortformer::boost_topk_scores(scores, 2, 1.0f);
  EXPECT_EQ(out.at(0, 0), 1.0f + 0.6931472f);
  EXPECT_EQ(out.at(2, 0), 1.0f + 0.6931472f);
  EXPECT_EQ(out.at(3, 0), 1.0f);
  EXPECT_EQ(out.at(1, 0), -kInf);
  // Speaker 1: frames 2 and 3 (0.0) rank first; the disabled ones stay disabled.
  EXPECT_EQ(out.at(2, 1), 0.6931472f);
  EXPECT_EQ(out.at(0, 1), -kInf);
}

TEST(DiarCompression, TopKTiesGoToTheLowerFlatIndexAndDisabledPicksToTheSentinel) {
  Matrix scores(2, 4);  // flat index k * 2 + t
  std::fill(scores.data.begin(), scores.data.end(), 1.0f);
  scores.at(0, 0) = -kInf;
  scores.at(1, 3) = 5.0f;
  EXPECT_EQ(Sortformer::get_topk_indices(scores, 3), (std::vector<size_t>{1, 2, 7}));
  std::fill(scores.data.begin(), scores.data.end(), -kInf);
  EXPECT_EQ(Sortformer::get_topk_indices(scores, 2), (std::vector<size_t>{99999, 99999}));
}

// ---- post-processing ----------------------------------------------------------------------------

Matrix column(std::initializer_list<float> p, size_t speaker = 0) {
  Matrix m(p.size(), 4);
  size_t t = 0;
  for (float v : p) m.at(t++, speaker) = v;
  return m;
}

TEST(DiarMedian, WindowsAreCutShortAndNaNSortsHighest) {
  const Matrix in = column({0.1f, 0.9f, 0.2f, 0.8f, 0.3f, 0.7f, 0.4f});
  const Matrix out = Sortformer::median_filter(11, in);
  // Frame 0: rows 0-5, sorted {0.1, 0.2, 0.3, 0.7, 0.8, 0.9}, index 3.
  EXPECT_EQ(out.at(0, 0), 0.7f);
  // Frame 3: all seven rows, index 3 of the sorted seven.
  EXPECT_EQ(out.at(3, 0), 0.4f);
  // NaN above every number: {0.1, 0.2, 0.3, 0.9, NaN}, index 2.
  EXPECT_EQ(Sortformer::median_filter(5, column({kNaN, 0.1f, 0.9f, 0.3f, 0.2f})).at(2, 0), 0.3f);
  EXPECT_TRUE(std::isnan(Sortformer::median_filter(3, column({kNaN, 0.5f})).at(0, 0)));
}

// Probabilities of speaker 0 that are `hi` on [from, to) of n frames and 0 elsewhere.
Matrix turn(size_t n, size_t from, size_t to, float hi = 0.9f) {
  Matrix m(n, 4);
  for (size_t t = from; t < to; ++t) m.at(t, 0) = hi;
  return m;
}

TEST(DiarBinarize, ShortestTurnsPaddingAndThresholds) {
  const Sortformer s;
  using Segs = std::vector<SpeakerSegment>;
  EXPECT_EQ(s.binarize(turn(20, 3, 6)), (Segs{{176, 8944, 0}}));
  EXPECT_EQ(s.binarize(turn(20, 3, 5)), Segs{});
  EXPECT_EQ(s.binarize(turn(20, 0, 6)), (Segs{{0, 8944, 0}}));
  EXPECT_EQ(s.binarize(turn(20, 0, 5)), Segs{});
  EXPECT_EQ(s.binarize(turn(20, 10, 20)), (Segs{{9136, 20 * 1280 + 1264, 0}}));
  EXPECT_EQ(s.binarize(turn(20, 3, 9, 0.641f)), (Segs{{176, 9 * 1280 + 1264, 0}}));
  EXPECT_EQ(s.binarize(turn(20, 3, 9, 0.6409f)), Segs{});
  Matrix stays = turn(20, 3, 5);
  for (size_t t = 5; t < 9; ++t) stays.at(t, 0) = 0.561f;
  stays.at(9, 0) = 0.5609f;
  EXPECT_EQ(s.binarize(stays), (Segs{{176, 9 * 1280 + 1264, 0}}));
  // NaN neither opens nor closes.
  Matrix nan = turn(20, 3, 9);
  nan.at(2, 0) = kNaN;
  nan.at(5, 0) = kNaN;
  EXPECT_EQ(s.binarize(nan), (Segs{{176, 9 * 1280 + 1264, 0}}));
}

TEST(DiarBinarize, GapsMergeBelowTheMinimumAndTheResultIsSortedByStart) {
  const Sortformer s;
  using Segs = std::vector<SpeakerSegment>;
  // Gap after padding: 1280 * frames - 4928 samples; 7 frames (4032) merge, 8 (5312) do not.
  Matrix merged = turn(40, 3, 10);
  for (size_t t = 17; t < 25; ++t) merged.at(t, 0) = 0.9f;
  EXPECT_EQ(s.binarize(merged), (Segs{{176, 25 * 1280 + 1264, 0}}));
  Matrix apart = turn(40, 3, 10);
  for (size_t t = 18; t < 25; ++t) apart.at(t, 0) = 0.9f;
  EXPECT_EQ(s.binarize(apart),
            (Segs{{176, 10 * 1280 + 1264, 0}, {18 * 1280 - 3664, 25 * 1280 + 1264, 0}}));
  // Overlapping speakers: ordered by start, equal starts by speaker.
  Matrix two(30, 4);
  for (size_t t = 10; t < 20; ++t) two.at(t, 0) = two.at(t, 2) = 0.9f;
  for (size_t t = 4; t < 12; ++t) two.at(t, 3) = 0.9f;
  EXPECT_EQ(s.binarize(two), (Segs{{4 * 1280 - 3664, 12 * 1280 + 1264, 3},
                                   {10 * 1280 - 3664, 20 * 1280 + 1264, 0},
                                   {10 * 1280 - 3664, 20 * 1280 + 1264, 2}}));
}

TEST(DiarDiarize, SilenceAndEmptyRecordingsHaveNoSegments) {
  Sortformer s = load("diar-test.onnx");
  for (size_t n : {size_t{0}, size_t{1000}, size_t{400000}}) {
    auto segs = s.diarize(std::vector<float>(n, 0.0f));
    ASSERT_TRUE(segs) << segs.error().display();
    EXPECT_TRUE(segs->empty()) << n;
  }
}

TEST(DiarDiarize, TwoTonesAreTwoSpeakersClampedToTheRecording) {
  Sortformer s = load("diar-test.onnx");
  // 3 s of a 300 Hz tone, 1 s of silence, 3 s of a 3 kHz tone: speaker 0, then speaker 1.
  std::vector<float> x(7 * 16000, 0.0f);
  for (size_t i = 0; i < 48000; ++i) x[i] = 0.5f * std::sin(2 * M_PI * 300.0 * i / 16000.0);
  for (size_t i = 64000; i < x.size(); ++i) x[i] = 0.5f * std::sin(2 * M_PI * 3000.0 * i / 16000.0);
  auto segs = s.diarize(x);
  ASSERT_TRUE(segs) << segs.error().display();
  ASSERT_EQ(segs->size(), 2u);
  EXPECT_EQ((*segs)[0].speaker, 0u);
  EXPECT_EQ((*segs)[0].start, 0u);
  EXPECT_NEAR(static_cast<double>((*segs)[0].end), 48000.0, 2600.0);
  EXPECT_EQ((*segs)[1].speaker, 1u);
  EXPECT_NEAR(static_cast<double>((*segs)[1].start), 64000.0, 4000.0);
  EXPECT_EQ((*segs)[1].end, x.size());
}

TEST(DiarDiarize, TheModelSeesTheWholeRecordingsFeaturesChunkByChunk) {
  Sortformer s = load("diar-test.onnx");
  std::vector<float> x;
  add_tone(x, 4.0, 300);
  add_tone(x, 9.0, 0);
  add_tone(x, 8.0, 3000);
  add_tone(x, 3.3, 300);  // 24.3 s: two full chunks and a short one
  auto whole = s.extract_mel_features(x);
  ASSERT_TRUE(whole);
  std::vector<std::pair<Matrix, int64_t>> seen;
  s.on_run = [&](const diar_rs::execution::RunInputs& in) {
    seen.emplace_back(*in.chunk, in.frames);
  };
  ASSERT_TRUE(s.diarize(x));
  ASSERT_EQ(seen.size(), 3u);
  for (size_t c = 0; c < seen.size(); ++c) {
    SCOPED_TRACE(c);
    const size_t from = c * 992, valid = std::min<size_t>(1000, whole->rows - from);
    Matrix want(1000, 128);
    std::copy_n(whole->data.begin() + static_cast<std::ptrdiff_t>(from * 128), valid * 128,
                want.data.begin());
    EXPECT_EQ(seen[c].second, static_cast<int64_t>(valid));
    ASSERT_EQ(seen[c].first.rows, 1000u);
    EXPECT_EQ(std::memcmp(seen[c].first.data.data(), want.data.data(), want.data.size() * 4), 0);
  }
}

TEST(DiarDiarize, TurnsAfterTheFirstChunkBoundaryKeepTheirTimes) {
  Sortformer s = load("diar-test.onnx");
  // Silence to 11 s (the first chunk ends at 9.92 s), the low voice 11-15 s, silence, the high
  // voice 17-23 s, silence to 26 s: three chunks.
  std::vector<float> x;
  add_tone(x, 11.0, 0);
  add_tone(x, 4.0, 300);
  add_tone(x, 2.0, 0);
  add_tone(x, 6.0, 3000);
  add_tone(x, 3.0, 0);
  auto segs = s.diarize(x);
  ASSERT_TRUE(segs) << segs.error().display();
  ASSERT_EQ(segs->size(), 2u);
  // Starts come early by the onset padding (3,664 samples) plus up to one frame.
  EXPECT_EQ((*segs)[0].speaker, 0u);
  EXPECT_NEAR(static_cast<double>((*segs)[0].start), 176000.0 - 3664.0, 2600.0);
  EXPECT_NEAR(static_cast<double>((*segs)[0].end), 240000.0, 2600.0);
  EXPECT_EQ((*segs)[1].speaker, 1u);
  EXPECT_NEAR(static_cast<double>((*segs)[1].start), 272000.0 - 3664.0, 2600.0);
  EXPECT_NEAR(static_cast<double>((*segs)[1].end), 368000.0, 2600.0);
}

TEST(DiarDiarize, AnExceptionInAStepLeavesNoThreadBehind) {
  // The next chunk's features are being computed while the model runs: a step that throws must
  // not leave that thread running (an unjoined thread would end the process).
  Sortformer s = load("diar-test.onnx");
  int runs = 0;
  s.on_run = [&](const diar_rs::execution::RunInputs&) {
    if (++runs == 2) throw std::bad_alloc();
  };
  EXPECT_THROW((void)s.diarize(std::vector<float>(40 * 16000, 0.0f)), std::bad_alloc);
  EXPECT_EQ(runs, 2);
}

TEST(DiarDiarize, AModelFailingOnTheThirdChunkFailsTheFile) {
  Sortformer s = load("diar-test-short.onnx");
  auto segs = s.diarize(std::vector<float>(20 * 16000 + 10000, 0.0f));
  ASSERT_FALSE(segs);
  EXPECT_EQ(segs.error().display(), "Model error: preds are (248, 4), expected at least (258, 4)");
}

}  // namespace
