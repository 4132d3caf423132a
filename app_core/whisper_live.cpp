#include "app_core/whisper_live.hpp"

#include <cmath>
#include <cstdio>
#include <memory>

#include "app_core/inject.hpp"
#include "app_core/stt_status.hpp"
#include "platform/utf8.hpp"

namespace stt {

float peak(const std::vector<float>& chunk) {
  float p = 0.0f;
  for (float s : chunk) {
    if (std::isnan(s)) continue;
    p = std::max(p, std::fabs(s));
  }
  return p;
}

namespace {

class Segmenter {
 public:
  Segmenter(platform::AppHandle& app, const cmd::Start& cmd, const SegmentTranscriber& transcribe,
            std::unique_ptr<inject::Injector> injector)
      : app_(app), cmd_(cmd), transcribe_(transcribe), injector_(std::move(injector)) {}

  // One received chunk, or a time-out (`chunk` null).
  void beat(const std::vector<float>* chunk) {
    bool loud = false;
    if (chunk) {
      loud = peak(*chunk) > kSpeechPeak;
      buffer_.insert(buffer_.end(), chunk->begin(), chunk->end());
    }
    if (loud) {
      quiet_ = 0;
    } else if (in_speech_) {
      ++quiet_;
    }
    if (in_speech_ || loud) {
      if (quiet_ >= kQuietChunksToEnd) {
        end_segment();
      } else {
        in_speech_ = true;
        if (buffer_.size() >= kMaxSegmentSamples) end_segment();
      }
    } else if (buffer_.size() > kIdleTrimAbove) {
      buffer_.erase(buffer_.begin(), buffer_.end() - kIdleKeepSamples);
    }
  }

  bool in_speech() const { return in_speech_; }

  // Takes the buffer and turns it into one piece of text (or nothing).
  void end_segment() {
    std::vector<float> samples = std::move(buffer_);
    buffer_ = {};
    quiet_ = 0;
    in_speech_ = false;

    auto result = transcribe_(samples);
    if (!result) {
      std::fprintf(stderr, "[whisper] chunk decode failed: %s\n", result.error().c_str());
      return;
    }
    std::string text(utf8::trim(*result));
    if (cmd_.corrector) text = cmd_.corrector->fix(text);
    if (text.empty()) return;

    if (injector_) {
      ::Status pushed = injector_->push(text);
      ::Status done = pushed ? injector_->boundary() : ::Status{};
      if (!pushed) {
        warn_inject_failed(app_, warned_, pushed.error());
      } else if (!done) {
        warn_inject_failed(app_, warned_, done.error());
      }
    }
    emit_text(app_, TextEvent{std::move(text), true, seq_});
    ++seq_;
  }

  // The session's end: what the injector held back goes out.
  void finish() {
    if (!injector_) return;
    if (::Status st = injector_->finish(); !st) warn_inject_failed(app_, warned_, st.error());
  }

 private:
  platform::AppHandle& app_;
  const cmd::Start& cmd_;
  const SegmentTranscriber& transcribe_;
  std::unique_ptr<inject::Injector> injector_;
  bool warned_ = false;
  std::vector<float> buffer_;
  int quiet_ = 0;
  bool in_speech_ = false;
  uint64_t seq_ = 0;
};

}  // namespace

void run_segmentation(platform::AppHandle& app, SharedStatus& status, cmd::Start cmd,
                      const SegmentTranscriber& transcribe, SegmenterOptions options) {
  std::unique_ptr<inject::Injector> injector;
  if (cmd.mode) {
    auto made = inject::make(*cmd.mode == Mode::Pasted);
    if (!made) {
      // Returning drops the audio receiver, so the capture thread ends at its next send.
      cmd.refuse(made.error());
      set_status(app, status, "error", made.error());
      return;
    }
    injector = std::move(*made);
  }
  set_status(app, status, "listening", std::nullopt);

  Segmenter seg(app, cmd, transcribe, std::move(injector));
  for (;;) {
    auto got = cmd.audio.recv_for(options.wait);
    if (got) {
      seg.beat(&*got);
    } else if (got.error() == chan::RecvError::Timeout) {
      seg.beat(nullptr);
    } else {
      break;
    }
  }

  if (seg.in_speech()) {
    set_status(app, status, "transcribing", std::nullopt);
    seg.end_segment();
  }
  seg.finish();
  set_status(app, status, "ready", std::nullopt);
}

void run_session_whisper(platform::AppHandle& app, SharedStatus& status,
                         const whisper::Engine& engine, cmd::Start cmd) {
  const std::optional<std::string> lang = cmd.lang;
  SegmentTranscriber transcribe = [&](const std::vector<float>& samples) -> Result<std::string> {
    auto r = engine.transcribe(samples, lang, false);
    if (!r) return fail(std::move(r.error()));
    return std::move(r->text);
  };
  run_segmentation(app, status, std::move(cmd), transcribe);
}

}  // namespace stt
