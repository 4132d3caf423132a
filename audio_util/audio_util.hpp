// Down-mixing to mono and the streaming linear resampler that brings capture audio to 16 kHz.
//
// Pure functions and a plain value type: no threads, no locks, no shared state. A
// `LinearResampler` belongs to one capture thread and is changed in place by each `process` call;
// the caller owns every buffer passed in or returned.
//
// The arithmetic is deliberately exact about its float widths (sums and interpolation in 32-bit
// float, positions in 64-bit float) so that live and file audio give the same samples on every
// build; the project compiles with -ffp-contract=off so no fused multiply-add changes a result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace audio_util {

// Interleaved samples with `channels` channels to mono: each complete frame becomes the mean of its
// channels (summed in 32-bit float, first channel to last, divided by the channel count as a
// float). A trailing partial frame is dropped. With 0 or 1 channels the samples are copied.
std::vector<float> downmix(std::span<const float> interleaved, std::size_t channels);

// Same, appending to `out` so a caller can reuse one buffer across blocks.
void downmix_into(std::span<const float> interleaved, std::size_t channels,
                  std::vector<float>& out);

// Streaming linear interpolation from a device rate to 16 kHz, without an anti-aliasing filter.
// Output sample k comes from input position k * step (reached by repeated addition), across block
// boundaries: a position between two blocks interpolates between `last` and the new block's first
// sample.
struct LinearResampler {
  double step = 1.0;  // input samples per output sample: device rate / 16,000
  double pos = 0.0;   // next output position, in input samples from the next block's start; > -1
  float last = 0.0f;  // last input sample of the previous block

  // A fresh resampler for a device running at `sample_rate` Hz (> 0).
  static LinearResampler for_rate(uint32_t sample_rate);

  // Appends the 16 kHz samples that fall inside `input` to `out`. An empty block changes nothing.
  void process(std::span<const float> input, std::vector<float>& out);
};

}  // namespace audio_util
