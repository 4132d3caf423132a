// Speaker labels for a live session on the Parakeet engine: a diarization worker thread that
// runs the streaming diarizer on copies of the session's audio, and the session's side of it.
//
// `LiveDiarization` is created and used by the session's thread (the speech worker). It starts
// the worker thread and lends it the diarizer until the thread ends; the two share only two
// unbounded channels (chunk copies in, segment messages back). Destroying it, on any path (an
// engine panic included), drops the copy channel and joins the thread, so the diarizer is back
// with the speech worker before the session returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "app_core/diar.hpp"
#include "app_core/stt.hpp"
#include "app_core/stt_types.hpp"
#include "platform/app_handle.hpp"
#include "platform/channel.hpp"

namespace stt {

// One message of the diarization worker: new segments (positions since the session start) and
// the position before which its diarization is final.
struct DiarMessage {
  std::vector<diar_rs::sortformer::SpeakerSegment> segments;
  uint64_t ready_upto = 0;
};

// The samples by which ready_upto trails the audio received: one window, computed as the model's
// designers did ((chunk_len + right_context) × 0.08 s in single precision, truncated).
uint64_t diar_latency(const Diarizer& d);

// The worker thread's body: steps the diarizer through the chunk copies one window at a time,
// sends a message per chunk, and at the end of the copies diarizes what is left and sends the
// final message. A failing step ends it with a "[diar]" line and no further message.
void diar_worker(chan::Receiver<Chunk> chunks, chan::Sender<DiarMessage> out, Diarizer& diarizer,
                 uint64_t latency);

class LiveDiarization {
 public:
  // Sets the live chunk length (26 frames), resets the diarizer and starts the worker.
  explicit LiveDiarization(Diarizer& diarizer);
  ~LiveDiarization();
  LiveDiarization(const LiveDiarization&) = delete;
  LiveDiarization& operator=(const LiveDiarization&) = delete;

  // A copy of a chunk for the worker (ignored once the worker has ended).
  void on_chunk(const Chunk& chunk);
  void record_span(uint64_t seq, uint64_t total) { attributor_.record_span(seq, total); }
  void mark_boundary(uint64_t total) { attributor_.mark_boundary(total); }
  // Takes the messages already waiting and emits "stt:speaker" for every piece they settle.
  void emit_ready(platform::AppHandle& app);
  // End of the session: closes the copy channel, takes every message until the worker is done,
  // settles the pieces still pending, and joins the worker. A worker that panicked makes the
  // session panic ("a scoped thread panicked").
  void finish(platform::AppHandle& app);

 private:
  void emit(platform::AppHandle& app, uint64_t horizon);
  void join();

  diar::Attributor attributor_;
  chan::Sender<Chunk> copies_;
  chan::Receiver<DiarMessage> messages_;
  std::shared_ptr<std::atomic<bool>> panicked_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

}  // namespace stt
