// Log-mel features and the mel filter bank, against goldens written by the model generator
// (tests/tools/gen_diar_model.py: the filter bank with Python's math.exp, the features with numpy)
// and one small golden of this code's own features (mel_golden.f32, checked in).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "diarization/sortformer.hpp"

namespace {

using diar_rs::Matrix;
using diar_rs::sortformer::mel_filter_bank;
using diar_rs::sortformer::Sortformer;

std::vector<float> read_f32(const char* name) {
  std::ifstream in(std::string(MM_BINARY_DIR "/test-models/") + name, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

TEST(MelFilterBank, MatchesTheGoldenBitForBit) {
  const Matrix fb = mel_filter_bank();
  const std::vector<float> golden = read_f32("mel_filters.f32");
  ASSERT_EQ(golden.size(), 128u * 257u);
  ASSERT_EQ(fb.rows, 128u);
  ASSERT_EQ(fb.cols, 257u);
  for (size_t i = 0; i < golden.size(); ++i) {
    uint32_t a, b;
    std::memcpy(&a, &fb.data[i], 4);
    std::memcpy(&b, &golden[i], 4);
    ASSERT_EQ(a, b) << "row " << i / 257 << " bin " << i % 257;
  }
  EXPECT_EQ(fb.at(0, 1), 0.028377542f);
}

TEST(MelFilterBank, RowsAreTrianglesInsideTheBand) {
  const Matrix fb = mel_filter_bank();
  for (size_t m = 0; m < 128; ++m) {
    SCOPED_TRACE(m);
    EXPECT_EQ(fb.at(m, 0), 0.0f);
    EXPECT_EQ(fb.at(m, 256), 0.0f);
    size_t nonzero = 0;
    for (size_t k = 0; k < 257; ++k) {
      EXPECT_GE(fb.at(m, k), 0.0f);
      nonzero += fb.at(m, k) != 0.0f;
    }
    EXPECT_GE(nonzero, 1u);
  }
  // Row 0 spans 0 to about 46.77 Hz: bin 1 (31.25 Hz) alone.
  for (size_t k = 0; k < 257; ++k) EXPECT_EQ(fb.at(0, k) != 0.0f, k == 1) << k;
}

TEST(MelFeatures, FrameCountsAndSilence) {
  const Sortformer s;
  const struct {
    size_t n, frames;
  } cases[] = {{0, 1}, {159, 1}, {160, 2}, {16000, 101}, {34560, 217}};
  for (auto c : cases) {
    SCOPED_TRACE(c.n);
    auto f = s.extract_mel_features(std::vector<float>(c.n, 0.0f));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->rows, c.frames);
    EXPECT_EQ(f->cols, 128u);
    for (float v : f->data) ASSERT_NEAR(v, -16.635532f, 1e-6f);
  }
}

TEST(MelFeatures, AnImpulseAtSampleZeroReachesFramesZeroAndOneOnly) {
  const Sortformer s;
  std::vector<float> x(1600, 0.0f);
  x[0] = 1.0f;
  auto f = s.extract_mel_features(x);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->rows, 11u);
  auto silent = [&](size_t t) {
    for (size_t m = 0; m < 128; ++m)
      if (std::abs(f->at(t, m) - -16.635532f) > 1e-5f) return false;
    return true;
  };
  EXPECT_FALSE(silent(0));
  EXPECT_FALSE(silent(1));
  for (size_t t = 2; t < f->rows; ++t) EXPECT_TRUE(silent(t)) << t;
}

TEST(MelFeatures, AgreeWithNumpy) {
  const Sortformer s;
  const std::vector<float> x = read_f32("mel_input.f32");
  const std::vector<float> golden = read_f32("mel_features.f32");
  auto f = s.extract_mel_features(x);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->rows, x.size() / 160 + 1);
  ASSERT_EQ(f->data.size(), golden.size());
  float worst = 0.0f;
  for (size_t i = 0; i < golden.size(); ++i)
    worst = std::max(worst, std::abs(f->data[i] - golden[i]));
  EXPECT_LT(worst, 1e-3f);
}

TEST(MelFeatures, ALongRecordingSplitOverThreadsGivesTheSameRows) {
  const Sortformer s;
  const std::vector<float> seed = read_f32("mel_input.f32");
  std::vector<float> x;
  while (x.size() < 3'000'000) x.insert(x.end(), seed.begin(), seed.end());
  auto all = s.extract_mel_features(x);
  ASSERT_TRUE(all);
  ASSERT_GE(all->rows, 16384u);  // long enough to be split
  // Row t depends on samples 160 t - 256 to 160 t + 255 only: a slice starting two frames
  // earlier reproduces it exactly, whichever thread computed it.
  for (size_t t : {size_t{2}, all->rows / 2 - 1, all->rows / 2, all->rows / 2 + 1, all->rows - 1}) {
    SCOPED_TRACE(t);
    const size_t from = (t - 2) * 160;
    auto part = s.extract_mel_features(
        std::span<const float>(x).subspan(from, std::min<size_t>(2000, x.size() - from)));
    ASSERT_TRUE(part);
    for (size_t m = 0; m < 128; ++m) ASSERT_EQ(all->at(t, m), part->at(2, m)) << m;
  }
}

TEST(MelFeatures, BlocksComputedApartAreTheWholeRecordingsRowsBitForBit) {
  const Sortformer s;
  const std::vector<float> seed = read_f32("mel_input.f32");
  std::vector<float> x;
  while (x.size() < 400'000) x.insert(x.end(), seed.begin(), seed.end());
  x.resize(400'000 - 77);  // not a whole number of hops
  auto all = s.extract_mel_features(x);
  ASSERT_TRUE(all);
  const size_t T = all->rows;
  // The file's chunks (992-row steps, 1,000-row windows), and blocks that start and end right at
  // the padded edges of the recording.
  std::vector<std::pair<size_t, size_t>> blocks;
  for (size_t from = 0; from < T; from += 992) blocks.emplace_back(from, std::min(from + 1000, T));
  blocks.insert(blocks.end(), {{0, 1}, {1, 3}, {T - 2, T}, {T - 1, T}});
  diar_rs::sortformer::MelFrames mel(s.mel_filters);
  for (auto [from, to] : blocks) {
    SCOPED_TRACE(testing::Message() << from << "-" << to);
    std::vector<float> rows((to - from) * 128, 1.0f);
    ASSERT_TRUE(mel.compute(x, from, to, rows.data()));
    ASSERT_EQ(std::memcmp(rows.data(), all->data.data() + from * 128, rows.size() * 4), 0);
  }
  // A row reads no sample after 160 t + 255: a recording cut right there gives the same row.
  std::vector<float> head(128);
  ASSERT_TRUE(mel.compute(std::span(x).first(160 * 500 + 256), 500, 501, head.data()));
  EXPECT_EQ(std::memcmp(head.data(), all->data.data() + 500 * 128, 128 * 4), 0);
}

// 1,200 samples of noise from a fixed integer sequence, each an exact float before the last scale.
std::vector<float> golden_input() {
  std::vector<float> x(1200);
  uint32_t state = 12345;
  for (float& v : x) {
    state = state * 1664525u + 1013904223u;
    v = (static_cast<float>(state >> 8) * 0x1p-24f - 0.5f) * 0.8f;
  }
  return x;
}

// The features of that input as this code computed them when the file was written
// (mel_golden.f32: 8 rows of 128 floats): a change anywhere on the way (window, FFT, filter bank,
// log guard, padding at the edges) shows here, whichever path computes the rows.
TEST(MelFeatures, ASmallInputGivesTheGoldenRowsBitForBit) {
  std::ifstream in(MM_SOURCE_DIR "/tests/diarization/mel_golden.f32", std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 8u * 128u * 4u);
  const std::vector<float> x = golden_input();
  const Sortformer s;
  auto whole = s.extract_mel_features(x);
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->rows, 8u);
  for (size_t i = 0; i < 8u * 128u; ++i)
    ASSERT_EQ(std::memcmp(&whole->data[i], bytes.data() + 4 * i, 4), 0)
        << "row " << i / 128 << " filter " << i % 128 << ": " << whole->data[i];
  // The chunk path, in two blocks.
  diar_rs::sortformer::MelFrames mel(s.mel_filters);
  std::vector<float> rows(8 * 128, 1.0f);
  ASSERT_TRUE(mel.compute(x, 0, 3, rows.data()));
  ASSERT_TRUE(mel.compute(x, 3, 8, rows.data() + 3 * 128));
  EXPECT_EQ(std::memcmp(rows.data(), bytes.data(), bytes.size()), 0);
}

TEST(MelThreads, ARefusedThreadLeavesItsPartsToTheCallerAndTheOthersAreJoined) {
  std::vector<std::atomic<int>> runs(4);
  std::atomic<int> asked{0};
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<std::thread::id> where(4);
  diar_rs::sortformer::run_parts(
      4,
      [&](size_t i) {
        ++runs[i];
        where[i] = std::this_thread::get_id();
      },
      [&](std::function<void()> f) {
        if (++asked == 2)
          throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::move(f));
      });
  // Part 1 on its thread; part 2's thread was refused, so parts 2 and 3 ran here, and no
  // further thread was asked for.
  EXPECT_EQ(asked.load(), 2);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  EXPECT_NE(where[1], caller);
  for (size_t i : {0, 2, 3}) EXPECT_EQ(where[i], caller) << i;
}

}  // namespace
