#include "app_core/live_diar.hpp"

#include <cstdio>
#include <limits>

#include "platform/panic.hpp"

namespace stt {

using diar_rs::Matrix;
using diar_rs::sortformer::kFeatureFramesPerFrame;
using diar_rs::sortformer::kFrameSamples;
using diar_rs::sortformer::SpeakerSegment;

namespace {

// The segments of one step's probabilities, shifted to session positions and cut at `limit`
// samples after `offset`.
void shift_into(const Diarizer& d, const Matrix& probs, uint64_t offset, uint64_t limit,
                std::vector<SpeakerSegment>& out) {
  const Matrix filtered =
      d.median_window > 1 ? Diarizer::median_filter(d.median_window, probs) : probs;
  for (SpeakerSegment s : d.binarize(filtered)) {
    s.start += offset;
    s.end = std::min(s.end + offset, offset + limit);
    if (s.end > s.start) out.push_back(s);
  }
}

}  // namespace

uint64_t diar_latency(const Diarizer& d) {
  const float frames = static_cast<float>(d.chunk_len + d.right_context);
  return static_cast<uint64_t>((frames * 0.08f) * 16000.0f);
}

void diar_worker(chan::Receiver<Chunk> chunks, chan::Sender<DiarMessage> out, Diarizer& d,
                 uint64_t latency) {
  fault_point("diarization worker");
  const size_t frames = (d.chunk_len + d.right_context) * kFeatureFramesPerFrame;
  const uint64_t window = (d.chunk_len + d.right_context) * kFrameSamples;
  const uint64_t step = d.chunk_len * kFrameSamples;
  uint64_t total = 0;
  // One window's features, computed in place at every step.
  diar_rs::sortformer::MelFrames mel(d.mel_filters);
  Matrix features(frames, d.mel_filters.rows);
  auto fft_failed = [] { return diar_rs::error::audio(diar_rs::sortformer::kFftRefused); };

  while (std::optional<Chunk> chunk = chunks.recv()) {
    d.audio_buffer.insert(d.audio_buffer.end(), chunk->begin(), chunk->end());
    total += chunk->size();
    DiarMessage msg;
    while (step > 0 && d.audio_buffer.size() >= window) {
      auto feed_failed = [](const diar_rs::error::Error& e) {
        std::fprintf(stderr, "[diar] feed failed, labels off: %s\n", e.display().c_str());
      };
      // The window's last frame belongs to the next step.
      if (!mel.compute(std::span(d.audio_buffer.data(), window), 0, frames, features.data.data()))
        return feed_failed(fft_failed());
      auto probs = d.streaming_update(features, frames);
      if (!probs) return feed_failed(probs.error());
      shift_into(d, *probs, d.processed_samples, step, msg.segments);
      d.audio_buffer.erase(d.audio_buffer.begin(),
                           d.audio_buffer.begin() + static_cast<std::ptrdiff_t>(step));
      d.processed_samples += step;
    }
    msg.ready_upto = total > latency ? total - latency : 0;
    // The session has gone (a crash closes its side): the queued audio is of no use to anyone.
    if (!out.send(std::move(msg))) return;
  }

  // The copies are over: diarize what is left, padded to one window.
  if (d.audio_buffer.empty()) {
    (void)out.send(DiarMessage{{}, total});
    return;
  }
  const std::vector<float> rest(d.audio_buffer.begin(), d.audio_buffer.end());
  d.audio_buffer.clear();
  const size_t real = std::min(rest.size() / diar_rs::sortformer::kHop + 1, frames);
  std::fill(features.data.begin(), features.data.end(), 0.0f);
  if (!mel.compute(rest, 0, real, features.data.data())) {
    std::fprintf(stderr, "[diar] flush failed: %s\n", fft_failed().display().c_str());
    return;
  }
  auto probs = d.streaming_update(features, real);
  if (!probs) {
    std::fprintf(stderr, "[diar] flush failed: %s\n", probs.error().display().c_str());
    return;
  }
  DiarMessage last;
  shift_into(d, *probs, d.processed_samples, rest.size(), last.segments);
  d.processed_samples += rest.size();
  last.ready_upto = total;
  (void)out.send(std::move(last));
}

LiveDiarization::LiveDiarization(Diarizer& diarizer) {
  diarizer.chunk_len = 26;
  diarizer.reset_state();
  const uint64_t latency = diar_latency(diarizer);
  auto [copy_tx, copy_rx] = chan::channel<Chunk>();
  auto [msg_tx, msg_rx] = chan::channel<DiarMessage>();
  copies_ = std::move(copy_tx);
  messages_ = std::move(msg_rx);
  thread_ = rt::spawn("diarization", [rx = std::move(copy_rx), tx = std::move(msg_tx), &diarizer,
                                      latency, panicked = panicked_]() mutable {
    try {
      diar_worker(std::move(rx), std::move(tx), diarizer, latency);
    } catch (...) {
      // The panic stays with this thread (reported as any thread's); the session learns of it
      // when it joins.
      panicked->store(true);
      throw;
    }
  });
}

LiveDiarization::~LiveDiarization() {
  // Unwinding (an engine panic) or a finished session: the worker must be gone before the
  // diarizer it borrows can be dropped by the crash recovery.
  messages_.close();
  join();
}

void LiveDiarization::join() {
  copies_.reset();
  if (thread_.joinable()) thread_.join();
}

void LiveDiarization::on_chunk(const Chunk& chunk) { (void)copies_.send(chunk); }

void LiveDiarization::emit(platform::AppHandle& app, uint64_t horizon) {
  for (auto& [seq, speaker] : attributor_.take_ready(horizon)) {
    app.emit("stt:speaker",
             ojson{{"seq", seq}, {"speaker", speaker ? ojson(*speaker) : ojson(nullptr)}});
  }
}

void LiveDiarization::emit_ready(platform::AppHandle& app) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (;;) {
    auto msg = messages_.try_recv();
    if (!msg) {
      // The worker has ended ("labels off"): nothing more will come, so every piece gets the
      // label it would get at the end of the session now, and nothing piles up meanwhile.
      if (msg.error() == chan::RecvError::Disconnected) return emit(app, kMax);
      break;
    }
    attributor_.absorb(std::move(msg->segments), msg->ready_upto);
  }
  const uint64_t ready = attributor_.ready_upto();
  emit(app, ready > kMax - diar::Attributor::kShift ? kMax : ready + diar::Attributor::kShift);
}

void LiveDiarization::finish(platform::AppHandle& app) {
  copies_.reset();
  while (std::optional<DiarMessage> msg = messages_.recv())
    attributor_.absorb(std::move(msg->segments), msg->ready_upto);
  emit(app, std::numeric_limits<uint64_t>::max());
  join();
  if (panicked_->load()) rt::panic("a scoped thread panicked");
}

}  // namespace stt
