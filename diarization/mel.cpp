// The mel filter bank and the log-mel features. Both are reproduced bit for bit: the filter bank
// in double precision with glibc's exp, the features in single precision (the FFT and the order
// of the matrix product's sums are free).
#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "diarization/fft_module.hpp"
#include "diarization/sortformer.hpp"
#include "platform/panic.hpp"

namespace diar_rs::sortformer {

namespace {

constexpr size_t kFft = 512;
constexpr size_t kBins = kFft / 2 + 1;
constexpr size_t kWindow = 400;
constexpr size_t kPad = 256;

}  // namespace

void MelFrames::FftFree::operator()(kiss_fftr_state* c) const { kiss_fftr_free(c); }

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

MelFrames::MelFrames(const Matrix& filters)
    : filters_(&filters),
      cfg_(load_fft() ? kiss_fftr_alloc(kFft, 0, nullptr, nullptr) : nullptr),
      ranges_(filters.rows) {
  // A periodic Hann window of 400 centred in the 512-sample frame.
  for (size_t j = 0; j < kWindow; ++j) {
    const float a = (static_cast<float>(j) * 6.2831855f) / 400.0f;
    window_[(kFft - kWindow) / 2 + j] = 0.5f - 0.5f * std::cos(a);
  }
  // Each filter row is non-zero on one run of bins (about 4 of 257 on average).
  for (size_t m = 0; m < filters.rows; ++m) {
    size_t lo = filters.cols, hi = 0;
    for (size_t k = 0; k < filters.cols; ++k) {
      if (filters.at(m, k) != 0.0f) {
        lo = std::min(lo, k);
        hi = std::min(k + 1, kBins);
      }
    }
    ranges_[m] = lo < hi ? std::pair{lo, hi} : std::pair{size_t{0}, size_t{0}};
  }
}

MelFrames::~MelFrames() = default;
MelFrames::MelFrames(MelFrames&&) noexcept = default;
MelFrames& MelFrames::operator=(MelFrames&&) noexcept = default;

bool MelFrames::compute(std::span<const float> x, size_t from, size_t to, float* out) {
  if (!cfg_) return false;
  const size_t n = x.size(), bands = filters_->rows;
  const float coeff = -0.97f;
  const float floor = 5.9604644775390625e-08f;  // 2^-24
  float frame[kFft];
  kiss_fft_cpx spec[kBins];
  float power[kBins];
  for (size_t t = from; t < to; ++t, out += bands) {
    // Frame t reads the padded signal (256 zeros, the pre-emphasised samples, 256 zeros) from
    // 160 t on: sample i of the recording is padded index i + 256.
    const size_t lo = t * kHop;  // padded index of frame[0]
    if (lo >= kPad + 1 && lo + kFft <= kPad + n) {
      const float* src = x.data() + (lo - kPad);
      for (size_t j = 0; j < kFft; ++j) frame[j] = (src[j] + coeff * src[j - 1]) * window_[j];
    } else {
      for (size_t j = 0; j < kFft; ++j) {
        const size_t at = lo + j;
        float y = 0.0f;
        if (at >= kPad && at - kPad < n) {
          const size_t i = at - kPad;
          y = i == 0 ? x[0] : x[i] + coeff * x[i - 1];
        }
        frame[j] = y * window_[j];
      }
    }
    kiss_fftr(cfg_.get(), frame, spec);
    for (size_t k = 0; k < kBins; ++k) {
      const float re = spec[k].r, im = spec[k].i;
      power[k] = re * re + im * im;
    }
    for (size_t m = 0; m < bands; ++m) {
      float e = 0.0f;
      const float* w = filters_->data.data() + m * filters_->cols;
      for (size_t k = ranges_[m].first; k < ranges_[m].second; ++k) e += w[k] * power[k];
      out[m] = std::log(e + floor);
    }
  }
  return true;
}

void run_parts(size_t parts, const std::function<void(size_t)>& work,
               const std::function<std::thread(std::function<void()>)>& start) {
  std::vector<std::thread> helpers;
  helpers.reserve(parts);
  size_t started = 1;
  for (; started < parts; ++started) {
    try {
      helpers.push_back(start([&work, started] { work(started); }));
    } catch (const std::system_error&) {
      break;  // the system refused a thread: the parts left run here
    }
  }
  work(0);
  for (size_t i = started; i < parts; ++i) work(i);
  for (std::thread& h : helpers) h.join();
}

std::expected<Matrix, Error> Sortformer::extract_mel_features(std::span<const float> x) const {
  const size_t frames = x.size() / kHop + 1;
  const size_t bands = mel_filters.rows;
  Matrix out(frames, bands);
  // Frames are independent: a long recording is split over a few threads, each with its own plan
  // and buffers, writing its own rows (the values are the same as in one pass).
  constexpr size_t kPerThread = 8192;  // below this one thread is quicker than starting more
  const size_t parts = std::clamp<size_t>(frames / kPerThread, 1, 4);
  std::vector<char> ok(parts, 0);
  run_parts(
      parts,
      [&](size_t i) {
        const size_t from = frames * i / parts, to = frames * (i + 1) / parts;
        MelFrames mel(mel_filters);
        ok[i] = mel.compute(x, from, to, out.data.data() + from * bands);
      },
      [](std::function<void()> f) { return rt::spawn("", std::move(f)); });
  if (std::find(ok.begin(), ok.end(), 0) != ok.end())
    return std::unexpected(error::audio(kFftRefused));
  return out;
}

}  // namespace diar_rs::sortformer
