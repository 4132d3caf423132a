#include "audio_util/audio_util.hpp"

#include <algorithm>
#include <cmath>

namespace audio_util {

void downmix_into(std::span<const float> interleaved, std::size_t channels,
                  std::vector<float>& out) {
  if (channels <= 1) {
    out.insert(out.end(), interleaved.begin(), interleaved.end());
    return;
  }
  const std::size_t frames = interleaved.size() / channels;
  const float divisor = static_cast<float>(channels);
  out.reserve(out.size() + frames);
  const float* p = interleaved.data();
  for (std::size_t f = 0; f < frames; ++f, p += channels) {
    float sum = p[0];
    for (std::size_t c = 1; c < channels; ++c) sum += p[c];
    out.push_back(sum / divisor);
  }
}

std::vector<float> downmix(std::span<const float> interleaved, std::size_t channels) {
  std::vector<float> out;
  downmix_into(interleaved, channels, out);
  return out;
}

LinearResampler LinearResampler::for_rate(uint32_t sample_rate) {
  return LinearResampler{static_cast<double>(sample_rate) / 16000.0, 0.0, 0.0f};
}

void LinearResampler::process(std::span<const float> input, std::vector<float>& out) {
  const std::size_t n = input.size();
  if (n == 0) return;
  const double last_index = static_cast<double>(n - 1);
  while (pos <= last_index) {
    const double fl = std::floor(pos);
    // pos stays above -1, so the only negative index is -1: the previous block's last sample.
    const std::ptrdiff_t i = static_cast<std::ptrdiff_t>(fl);
    const float a = i < 0 ? last : input[static_cast<std::size_t>(i)];
    const std::size_t j = std::min(static_cast<std::size_t>(i + 1), n - 1);
    const float b = input[j];
    const float frac = static_cast<float>(pos - fl);
    out.push_back(a + (b - a) * frac);
    pos += step;
  }
  last = input[n - 1];
  pos -= static_cast<double>(n);
}

}  // namespace audio_util
