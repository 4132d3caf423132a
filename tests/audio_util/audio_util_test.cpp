#include "audio_util/audio_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

using audio_util::downmix;
using audio_util::LinearResampler;

struct DownmixCase {
  const char* name;
  std::vector<float> in;
  std::size_t channels;
  std::vector<float> want;
};

TEST(Downmix, Table) {
  const std::vector<DownmixCase> cases = {
      {"zero channels copies", {0.5f, -0.25f, 1.5f}, 0, {0.5f, -0.25f, 1.5f}},
      {"mono copies", {0.5f, -0.25f, 1.5f}, 1, {0.5f, -0.25f, 1.5f}},
      {"stereo means", {1.0f, 0.0f, -1.0f, -0.5f}, 2, {0.5f, -0.75f}},
      {"stereo odd length drops partial frame", {1.0f, 0.0f, 0.25f}, 2, {0.5f}},
      {"shorter than one frame", {1.0f}, 2, {}},
      {"empty", {}, 2, {}},
      {"three channels", {3.0f, 6.0f, 9.0f, 1.0f, 1.0f, 1.0f, 7.0f}, 3, {6.0f, 1.0f}},
      // Summed left to right in 32-bit float: 1e8 + 1 rounds back to 1e8, so the mean is 0,
      // where a wider or reordered sum would give 1/3.
      {"float sum in channel order", {1e8f, 1.0f, -1e8f}, 3, {0.0f}},
      {"divides by channel count as float",
       {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
       7,
       {1.0f / 7.0f}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(downmix(c.in, c.channels), c.want) << c.name;
  }
}

TEST(Downmix, NanPropagatesOnlyToItsFrame) {
  const std::vector<float> in = {NAN, 1.0f, 1.0f, 1.0f};
  const auto out = downmix(in, 2);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(std::isnan(out[0]));
  EXPECT_EQ(out[1], 1.0f);
}

std::vector<float> run_blocks(uint32_t rate, const std::vector<float>& input, std::size_t block) {
  auto r = LinearResampler::for_rate(rate);
  std::vector<float> out;
  for (std::size_t at = 0; at < input.size(); at += block) {
    const std::size_t len = std::min(block, input.size() - at);
    r.process(std::span<const float>(input).subspan(at, len), out);
    EXPECT_GT(r.pos, -1.0);
  }
  return out;
}

std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
  return v;
}

struct LengthCase {
  uint32_t rate;
  std::size_t input_len;
  std::size_t block;
  std::size_t want_len;
};

TEST(LinearResampler, OutputLengths) {
  const std::vector<LengthCase> cases = {
      {48000, 480, 480, 160},        // one 10 ms device buffer
      {48000, 480 * 16, 480, 2560},  // sixteen buffers make exactly one chunk
      {48000, 48000, 48000, 16000},
      {48000, 48000, 1, 16000},  // one sample per block
      {48000, 48000, 1031, 16000},
      {44100, 44100, 44100, 16000},
      {44100, 44100, 441, 16000},
      {44100, 44100, 4096, 16000},
      {16000, 16000, 512, 16000},
      {16000, 7, 3, 7},
      {8000, 8000, 8000, 15999},  // the last position lands on the last sample
      {8000, 8000, 100, 15999},
      {22050, 1, 1, 1},
      {96000, 5, 5, 1},
  };
  for (const auto& c : cases) {
    const auto out = run_blocks(c.rate, ramp(c.input_len), c.block);
    EXPECT_EQ(out.size(), c.want_len)
        << "rate " << c.rate << " len " << c.input_len << " block " << c.block;
  }
}

TEST(LinearResampler, EmptyBlockChangesNothing) {
  auto r = LinearResampler::for_rate(44100);
  std::vector<float> out;
  r.process(std::vector<float>{1.0f, 2.0f, 3.0f}, out);
  const auto before = r;
  r.process(std::span<const float>(), out);
  EXPECT_EQ(r.pos, before.pos);
  EXPECT_EQ(r.last, before.last);
  EXPECT_EQ(out.size(), 1u);
}

TEST(LinearResampler, SixteenKilohertzPassesThroughUnchanged) {
  std::vector<float> in = {0.1f, -0.7f, 0.33f, 1e-8f, -1.0f, 0.999969f};
  EXPECT_EQ(run_blocks(16000, in, 4), in);
}

TEST(LinearResampler, FortyEightKilohertzTakesEveryThirdSample) {
  std::vector<float> in(4800);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.01f * static_cast<float>(i));
  const auto out = run_blocks(48000, in, 480);
  ASSERT_EQ(out.size(), 1600u);
  for (std::size_t k = 0; k < out.size(); ++k) ASSERT_EQ(out[k], in[3 * k]) << k;
}

TEST(LinearResampler, InterpolatesAcrossBlockBoundaries) {
  // 24 kHz: step 1.5. On the ramp 2k every output is exact (3k), whatever the block split,
  // including positions between the previous block's last sample and the next block's first.
  std::vector<float> in(60);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = 2.0f * static_cast<float>(i);
  for (std::size_t block : {1u, 2u, 3u, 7u, 60u}) {
    const auto out = run_blocks(24000, in, block);
    ASSERT_EQ(out.size(), 40u) << block;
    for (std::size_t k = 0; k < out.size(); ++k)
      ASSERT_EQ(out[k], 3.0f * static_cast<float>(k)) << "block " << block << " k " << k;
  }
}

TEST(LinearResampler, FirstOutputIsFirstInputAndStateIsCarried) {
  auto r = LinearResampler::for_rate(24000);
  std::vector<float> out;
  r.process(std::vector<float>{5.0f, 9.0f}, out);
  EXPECT_EQ(out, (std::vector<float>{5.0f}));
  EXPECT_EQ(r.last, 9.0f);
  EXPECT_EQ(r.pos, -0.5);
  r.process(std::vector<float>{11.0f}, out);  // position -0.5: halfway between 9 and 11
  EXPECT_EQ(out, (std::vector<float>{5.0f, 10.0f}));
}

TEST(LinearResampler, FortyFourKilohertzFollowsRepeatedAdditionPositions) {
  // Positions k * 2.75625 reached by addition; the fraction is narrowed to float before use.
  std::vector<float> in(441);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i % 7) - 3.0f;
  const auto out = run_blocks(44100, in, 441);
  ASSERT_EQ(out.size(), 160u);
  double pos = 0;
  for (std::size_t k = 0; k < out.size(); ++k, pos += 2.75625) {
    const std::size_t i = static_cast<std::size_t>(std::floor(pos));
    const float a = in[i], b = in[std::min(i + 1, in.size() - 1)];
    const float frac = static_cast<float>(pos - std::floor(pos));
    ASSERT_EQ(out[k], a + (b - a) * frac) << k;
  }
}

}  // namespace
