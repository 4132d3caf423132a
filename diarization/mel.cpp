// The mel filter bank and the log-mel features. Both are reproduced bit for bit: the filter bank
// in double precision with glibc's exp, the features in single precision (the FFT and the order
// of the matrix product's sums are free).
#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "diarization/sortformer.hpp"
#include "platform/panic.hpp"

namespace diar_rs::sortformer {

namespace {

constexpr size_t kFft = 512;
constexpr size_t kBins = kFft / 2 + 1;
constexpr size_t kWindow = 400;
constexpr size_t kPad = 256;

struct FftFree {
  void operator()(kiss_fftr_cfg c) const { kiss_fftr_free(c); }
};

}  // namespace

Matrix mel_filter_bank() {
  double hz[130];
  for (int i = 0; i < 130; ++i) {
    const double mel = (i * 45.245640471924965) / 129;
    hz[i] = mel < 14.999999999999998
                ? 66.66666666666667 * mel
                : 1000.0 * std::exp((mel - 14.999999999999998) * 0.06875177742094912);
  }
  double freq[kBins];
  for (size_t k = 0; k < 256; ++k) freq[k] = (static_cast<double>(k) * 16000.0) * (1.0 / 512.0);
  freq[256] = 8000.0;
  double width[129];
  for (int i = 0; i < 129; ++i) width[i] = hz[i + 1] - hz[i];

  Matrix fb(128, kBins);
  for (size_t m = 0; m < 128; ++m) {
    const float norm = static_cast<float>(2.0 / (hz[m + 2] - hz[m]));
    for (size_t k = 0; k < kBins; ++k) {
      const double lower = (freq[k] - hz[m]) / width[m];
      const double upper = (hz[m + 2] - freq[k]) / width[m + 1];
      // fmin / fmax ignore a NaN operand.
      const float w = static_cast<float>(std::fmax(0.0, std::fmin(lower, upper)));
      fb.at(m, k) = w * norm;
    }
  }
  return fb;
}

std::expected<Matrix, Error> Sortformer::extract_mel_features(std::span<const float> x) const {
  const size_t n = x.size();
  const size_t frames = n / kHop + 1;
  const size_t bands = mel_filters.rows;

  // Padded pre-emphasised signal.
  std::vector<float> p(n + 2 * kPad, 0.0f);
  const float coeff = -0.97f;
  for (size_t i = 0; i < n; ++i) p[kPad + i] = i == 0 ? x[0] : x[i] + coeff * x[i - 1];

  // A periodic Hann window of 400 centred in the 512-sample frame.
  float window[kFft] = {};
  for (size_t j = 0; j < kWindow; ++j) {
    const float a = (static_cast<float>(j) * 6.2831855f) / 400.0f;
    window[(kFft - kWindow) / 2 + j] = 0.5f - 0.5f * std::cos(a);
  }

  // Each filter row is non-zero on one run of bins (about 4 of 257 on average).
  std::vector<std::pair<size_t, size_t>> ranges(bands);
  for (size_t m = 0; m < bands; ++m) {
    size_t lo = mel_filters.cols, hi = 0;
    for (size_t k = 0; k < mel_filters.cols; ++k) {
      if (mel_filters.at(m, k) != 0.0f) {
        lo = std::min(lo, k);
        hi = k + 1;
      }
    }
    ranges[m] = lo < hi ? std::pair{lo, hi} : std::pair{size_t{0}, size_t{0}};
  }

  Matrix out(frames, bands);
  // Frames are independent: a long recording is split over a few threads, each with its own plan
  // and buffers, writing its own rows (the values are the same as in one pass).
  auto run_frames = [&](size_t from, size_t to) -> bool {
    std::unique_ptr<kiss_fftr_state, FftFree> cfg(kiss_fftr_alloc(kFft, 0, nullptr, nullptr));
    if (!cfg) return false;
    float frame[kFft];
    kiss_fft_cpx spec[kBins];
    float power[kBins];
    const float floor = 5.9604644775390625e-08f;  // 2^-24
    for (size_t t = from; t < to; ++t) {
      const float* src = p.data() + t * kHop;
      for (size_t j = 0; j < kFft; ++j) frame[j] = src[j] * window[j];
      kiss_fftr(cfg.get(), frame, spec);
      for (size_t k = 0; k < kBins; ++k) {
        const float re = spec[k].r, im = spec[k].i;
        power[k] = re * re + im * im;
      }
      for (size_t m = 0; m < bands; ++m) {
        float e = 0.0f;
        const float* w = mel_filters.data.data() + m * mel_filters.cols;
        for (size_t k = ranges[m].first; k < ranges[m].second && k < kBins; ++k)
          e += w[k] * power[k];
        out.at(t, m) = std::log(e + floor);
      }
    }
    return true;
  };
  constexpr size_t kPerThread = 8192;  // below this one thread is quicker than starting more
  const size_t parts = std::clamp<size_t>(frames / kPerThread, 1, 4);
  std::vector<char> ok(parts, 0);
  std::vector<std::thread> helpers;
  helpers.reserve(parts);
  for (size_t i = 1; i < parts; ++i) {
    helpers.push_back(rt::spawn(
        "", [&, i] { ok[i] = run_frames(frames * i / parts, frames * (i + 1) / parts); }));
  }
  ok[0] = run_frames(0, frames / parts);
  for (std::thread& h : helpers) h.join();
  if (std::find(ok.begin(), ok.end(), 0) != ok.end())
    return std::unexpected(error::audio("FFT failed: the 512-point plan was refused"));
  return out;
}

}  // namespace diar_rs::sortformer
