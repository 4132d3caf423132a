#include "diarization/sortformer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "diarization/fft_module.hpp"

namespace diar_rs::sortformer {

namespace {

constexpr size_t kSpk = execution::kSpeakers;
constexpr size_t kEmb = execution::kEmbedding;
constexpr float kLn2 = 0.6931472f;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr size_t kSentinel = 99999;

size_t ceil_div(size_t a, size_t b) { return a / b + (a % b != 0); }

// Appends rows [from, to) of `src` to `dst` (same width).
void append_rows(Matrix& dst, const Matrix& src, size_t from, size_t to) {
  dst.data.insert(dst.data.end(), src.data.begin() + static_cast<std::ptrdiff_t>(from * src.cols),
                  src.data.begin() + static_cast<std::ptrdiff_t>(to * src.cols));
  dst.rows += to - from;
}

void drop_front_rows(Matrix& m, size_t count) {
  m.data.erase(m.data.begin(), m.data.begin() + static_cast<std::ptrdiff_t>(count * m.cols));
  m.rows -= count;
}

}  // namespace

uint64_t parse_metadata_value(const std::optional<std::string>& text, uint64_t fallback) {
  if (!text) return fallback;
  std::string_view s = *text;
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return fallback;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > kMetadataCap) return fallback;
  return v;
}

Sortformer::Sortformer() : mel_filters(mel_filter_bank()) {}

std::expected<Sortformer, Error> Sortformer::load(const std::filesystem::path& model,
                                                  execution::ModelConfig config) {
  auto session = config.build_session(model);
  if (!session) return std::unexpected(std::move(session.error()));
  if (auto fft = load_fft(); !fft) return std::unexpected(error::audio(fft.error()));
  if (auto ok = session->check_contract(); !ok)
    return std::unexpected(error::model(fmt::format("the model does not fit: {}", ok.error())));
  Sortformer s;
  if (auto meta =
          session->custom_metadata({"chunk_len", "fifo_len", "spkcache_len", "right_context"})) {
    s.chunk_len = parse_metadata_value((*meta)[0], 124);
    s.fifo_len = parse_metadata_value((*meta)[1], 124);
    s.spkcache_len = parse_metadata_value((*meta)[2], 188);
    s.right_context = parse_metadata_value((*meta)[3], 1);
  }
  s.session = std::move(*session);
  s.reset_state();
  return s;
}

void Sortformer::reset_state() {
  audio_buffer.clear();
  spkcache = Matrix(0, kEmb);
  fifo = Matrix(0, kEmb);
  fifo_preds = Matrix(0, kSpk);
  silence_embedding = Matrix(1, kEmb);
  spkcache_preds.reset();
  silence_frames = 0;
  processed_samples = 0;
}

Matrix Sortformer::concat_axis1(const Matrix& a, const Matrix& b) {
  if (a.rows == 0) return b;
  if (b.rows == 0) return a;
  Matrix out = a;
  out.rows += b.rows;
  out.data.insert(out.data.end(), b.data.begin(), b.data.end());
  return out;
}

Matrix Sortformer::concat_axis1_2d(const Matrix& a, const Matrix& b) { return concat_axis1(a, b); }

std::expected<Matrix, Error> Sortformer::streaming_update(const Matrix& chunk, size_t frames) {
  const size_t S = spkcache.rows, F = fifo.rows;
  const execution::RunInputs in{&chunk, static_cast<int64_t>(frames), &spkcache, &fifo};
  if (on_run) on_run(in);
  auto out = session.run(in);
  if (!out) return std::unexpected(std::move(out.error()));
  const Matrix& preds = out->preds;
  const Matrix& embs = out->embs;

  const size_t c_full = ceil_div(frames, kFeatureFramesPerFrame);
  const size_t C = std::min(c_full, chunk_len);
  // Outputs too short for what the step reads have no meaning: refuse them, state untouched.
  if (preds.cols != kSpk || preds.rows < S + F + C)
    return std::unexpected(
        error::model(fmt::format("preds are ({}, {}), expected at least ({}, {})", preds.rows,
                                 preds.cols, S + F + C, kSpk)));
  if (embs.cols != kEmb || embs.rows < C)
    return std::unexpected(error::model(fmt::format("embs are ({}, {}), expected at least ({}, {})",
                                                    embs.rows, embs.cols, C, kEmb)));

  // From here on nothing can fail. The arrays grow and shrink in place: the FIFO's rows are
  // appended to it and the popped ones moved to the cache, without building new arrays.
  Matrix chunk_preds = preds.slice(S + F, S + F + C);
  append_rows(fifo, embs, 0, C);
  // The old FIFO rows and the chunk's rows follow each other in the predictions.
  fifo_preds.rows = F + C;
  fifo_preds.data.assign(preds.data.begin() + static_cast<std::ptrdiff_t>(S * kSpk),
                         preds.data.begin() + static_cast<std::ptrdiff_t>((S + F + C) * kSpk));

  if (F + C > fifo_len) {
    const size_t extra = c_full > fifo_len ? c_full - fifo_len : 0;
    const size_t pop = std::min(F + C, std::max(chunk_len, F + extra));
    update_silence_profile(fifo.data.data(), fifo_preds.data.data(), pop);
    if (!spkcache_preds && S + pop > spkcache_len) {
      // The first compression: the model's view of the old cache frames, then the popped rows.
      spkcache_preds = preds.slice(0, S);
    }
    append_rows(spkcache, fifo, 0, pop);
    if (spkcache_preds) append_rows(*spkcache_preds, fifo_preds, 0, pop);
    drop_front_rows(fifo, pop);
    drop_front_rows(fifo_preds, pop);
    if (spkcache.rows > spkcache_len) compress_spkcache();
  }
  return chunk_preds;
}

void Sortformer::update_silence_profile(const Matrix& embs, const Matrix& preds) {
  update_silence_profile(embs.data.data(), preds.data.data(), std::min(embs.rows, preds.rows));
}

void Sortformer::update_silence_profile(const float* embs, const float* preds, size_t rows) {
  for (size_t t = 0; t < rows; ++t) {
    const float* p = preds + t * kSpk;
    const float sum = ((p[0] + p[1]) + p[2]) + p[3];
    if (!(sum < 0.2f)) continue;
    const float c = static_cast<float>(silence_frames);
    const float c1 = static_cast<float>(silence_frames + 1);
    const float* e = embs + t * kEmb;
    for (size_t j = 0; j < kEmb; ++j)
      silence_embedding.at(0, j) = (silence_embedding.at(0, j) * c + e[j]) / c1;
    ++silence_frames;
  }
}

Matrix Sortformer::boost_topk_scores(Matrix scores, size_t count, float scale) {
  const size_t n = scores.rows;
  const float add = scale * kLn2;
  std::vector<size_t> order(n);
  for (size_t k = 0; k < kSpk; ++k) {
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return scores.at(a, k) > scores.at(b, k); });
    for (size_t i = 0; i < std::min(n, count); ++i) {
      float& s = scores.at(order[i], k);
      if (s != -kInf) s += add;
    }
  }
  return scores;
}

std::vector<size_t> Sortformer::get_topk_indices(const Matrix& scores, size_t keep) {
  const size_t rows = scores.rows;
  std::vector<size_t> flat(rows * kSpk);
  std::iota(flat.begin(), flat.end(), size_t{0});
  auto score = [&](size_t f) { return scores.at(f % rows, f / rows); };
  std::stable_sort(flat.begin(), flat.end(),
                   [&](size_t a, size_t b) { return score(a) > score(b); });
  flat.resize(std::min(keep, flat.size()));
  for (size_t& f : flat) {
    if (score(f) == -kInf) f = kSentinel;
  }
  std::sort(flat.begin(), flat.end());
  return flat;
}

void Sortformer::compress_spkcache() {
  if (!spkcache_preds) return;
  const size_t n = spkcache.rows, L = spkcache_len;
  if (n <= L) return;
  if (L < 16) {
    spkcache = spkcache.slice(0, L);
    *spkcache_preds = spkcache_preds->slice(0, L);
    return;
  }
  const Matrix& P = *spkcache_preds;
  const size_t per_spk = L / 4 - 3;

  Matrix scores(n, kSpk);
  for (size_t t = 0; t < n; ++t) {
    float a[kSpk], b[kSpk];
    float base = 0.0f;
    for (size_t k = 0; k < kSpk; ++k) {
      const float p = P.at(t, k);
      const float q = std::isnan(p) ? 0.25f : std::max(p, 0.25f);
      a[k] = std::log(q);
      b[k] = std::log(std::max(1.0f - q, 0.25f));
      base = base + b[k];
    }
    for (size_t k = 0; k < kSpk; ++k) scores.at(t, k) = ((a[k] - b[k]) + base) + kLn2;
  }
  size_t pos[kSpk] = {};
  for (size_t t = 0; t < n; ++t)
    for (size_t k = 0; k < kSpk; ++k) pos[k] += scores.at(t, k) > 0.0f;
  const auto min_pos = static_cast<size_t>(static_cast<float>(per_spk) * 0.5f);
  for (size_t t = 0; t < n; ++t) {
    for (size_t k = 0; k < kSpk; ++k) {
      float& s = scores.at(t, k);
      const float p = P.at(t, k);
      if (p > 0.5f) {
        if (!(s > 0.0f) && pos[k] >= min_pos) s = -kInf;
      } else {
        s = -kInf;  // not speech of k, or not a number
      }
    }
  }
  scores = boost_topk_scores(std::move(scores),
                             static_cast<size_t>(static_cast<float>(per_spk) * 0.75f), 2.0f);
  scores = boost_topk_scores(std::move(scores),
                             static_cast<size_t>(static_cast<float>(per_spk) * 1.5f), 1.0f);
  Matrix padded = scores;
  padded.rows += 3;
  padded.data.resize(padded.rows * kSpk, kInf);

  const std::vector<size_t> chosen = get_topk_indices(padded, std::min(L, 4 * (n + 3)));
  Matrix cache(L, kEmb), cache_preds(L, kSpk);
  for (size_t i = 0; i < L; ++i) {
    const size_t v = i < chosen.size() ? chosen[i] : kSentinel;
    const size_t r = v % (n + 3);
    if (v == kSentinel || r >= n) {
      std::copy(silence_embedding.data.begin(), silence_embedding.data.end(), cache.row(i).begin());
    } else {
      std::copy(spkcache.row(r).begin(), spkcache.row(r).end(), cache.row(i).begin());
      std::copy(P.row(r).begin(), P.row(r).end(), cache_preds.row(i).begin());
    }
  }
  spkcache = std::move(cache);
  spkcache_preds = std::move(cache_preds);
}

}  // namespace diar_rs::sortformer
