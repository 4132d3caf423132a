#include "app_core/audio.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "audio_util/audio_util.hpp"
#include "platform/panic.hpp"
#include "platform/pulse_audio.hpp"

namespace audio {

namespace {

using namespace std::chrono_literals;
using Block = std::vector<float>;

constexpr auto kBlockWait = 50ms;
constexpr auto kLevelInterval = 100ms;

// Exactly 2^-15: -32768 becomes -1.0.
constexpr float kI16Scale = 1.0f / 32768.0f;

Result<platform::InputDevice> choose_device(platform::AudioBackend& be,
                                            const std::optional<std::string>& name,
                                            platform::Deadline deadline) {
  if (!name || name->empty()) {
    auto d = be.default_input_device(deadline);
    if (!d) return fail(platform::audio_text::backend_specific(d.error()));
    if (!*d) return fail("no default input device");
    return **d;
  }
  if (name->starts_with("sys:")) return fail(std::string(kSystemAudioRefused));
  auto list = be.input_devices(deadline);
  if (!list) return fail(platform::audio_text::backend_specific(list.error()));
  for (auto& d : *list)
    if (d.name && *d.name == *name) return d;
  return fail(fmt::format("input device not found: {}", *name));
}

}  // namespace

ojson to_json(const DeviceEntry& d) { return ojson{{"id", d.id}, {"label", d.label}}; }

double f32_value(float v) {
  if (!std::isfinite(v)) return static_cast<double>(v);
  // Shortest text of the float, read back as a double. Both steps ignore the process locale (the
  // desktop shell adopts the user's, where the decimal separator may be a comma).
  char buf[32];
  const auto end = fmt::format_to_n(buf, sizeof buf, "{}", v).out;
  double out = 0;
  std::from_chars(buf, end, out);
  return out;
}

std::shared_ptr<platform::AudioBackend> backend_of(platform::AppHandle& app) {
  if (auto slot = app.try_state<BackendSlot>(); slot && slot->backend) return slot->backend;
  static const std::shared_ptr<platform::AudioBackend> pulse = platform::pulse_backend();
  return pulse;
}

ChunkSender::ChunkSender(chan::Sender<stt::Chunk> tx) : slot_(std::make_shared<Slot>()) {
  slot_->tx = std::move(tx);
}

bool ChunkSender::send(stt::Chunk chunk) const {
  if (!slot_) return false;
  std::lock_guard lk(slot_->mu);
  return slot_->tx && slot_->tx->send(std::move(chunk)).has_value();
}

void ChunkSender::close() const {
  if (!slot_) return;
  std::optional<chan::Sender<stt::Chunk>> drop;
  std::lock_guard lk(slot_->mu);
  drop.swap(slot_->tx);
}

void watch_devices(platform::AppHandle& app) { (void)backend_of(app); }

std::vector<DeviceEntry> list_devices(platform::AppHandle& app) {
  std::vector<DeviceEntry> out;
  auto list = backend_of(app)->known_input_devices();
  if (!list) return out;
  for (auto& d : *list)
    if (d.name) out.push_back({*d.name, d.label});
  return out;
}

Status run_capture(platform::AppHandle& app, std::optional<std::string> device, ChunkSender chunks,
                   std::shared_ptr<std::atomic<bool>> stop, Confirm confirm,
                   CaptureOptions options) {
  // However this ends, the speech worker must see the end of the audio.
  struct CloseChunks {
    const ChunkSender& c;
    ~CloseChunks() { c.close(); }
  } close_chunks{chunks};
  LevelClock level_clock = options.level_clock;
  if (!level_clock) level_clock = [] { return std::chrono::steady_clock::now(); };
  const platform::Deadline deadline = options.deadline;
  // Past the deadline the starter has given up with its own text; whatever step ran out of time,
  // the start says the same.
  auto opening_failed = [&](std::string error) -> Status {
    if (std::chrono::steady_clock::now() >= deadline) error = std::string(kStartTimedOut);
    return fail(std::move(error));
  };

  auto be = backend_of(app);
  auto dev = choose_device(*be, device, deadline);
  if (!dev) return opening_failed(dev.error());
  auto cfg = be->default_input_config(*dev, deadline);
  if (!cfg) return opening_failed(cfg.error());
  if (cfg->format != platform::SampleFormat::F32 && cfg->format != platform::SampleFormat::I16)
    return fail(fmt::format("unsupported sample format {}", platform::short_name(cfg->format)));
  // A rate of 0 would never move the resampler forward.
  if (cfg->sample_rate == 0) return fail(std::string(platform::audio_text::kConfigNotSupported));

  // The block channel's only senders live in the stream's callbacks: it closes with the stream.
  auto [block_tx, block_rx] = chan::channel<Block>();
  platform::InputCallbacks cb;
  cb.on_f32 = [tx = block_tx](std::span<const float> s) {
    (void)tx.send(Block(s.begin(), s.end()));
  };
  cb.on_i16 = [tx = std::move(block_tx)](std::span<const int16_t> s) {
    Block b(s.size());
    for (size_t i = 0; i < s.size(); ++i) b[i] = static_cast<float>(s[i]) * kI16Scale;
    (void)tx.send(std::move(b));
  };
  // A stream error means the stream is dead (the device went away, or the server): the capture
  // ends once the blocks that came before it are handled.
  auto stream_failed = std::make_shared<std::atomic<bool>>(false);
  cb.on_error = [stream_failed](const std::string& e) {
    fmt::print(stderr, "[audio] stream error: {}\n", e);
    stream_failed->store(true);
  };

  auto built = be->build_input_stream(*dev, *cfg, std::move(cb), deadline);
  if (!built) return opening_failed(built.error());
  std::unique_ptr<platform::InputStream> stream = std::move(*built);
  if (auto st = stream->play(deadline); !st) return opening_failed(st.error());
  (void)confirm.send(Status{});

  auto resampler = audio_util::LinearResampler::for_rate(cfg->sample_rate);
  std::vector<float> pending;
  std::vector<float> mono;
  auto level_at = level_clock();
  float peak = 0.0f;
  bool worker_gone = false;
  std::optional<std::string> lost;  // why the capture ended by itself

  while (!stop->load(std::memory_order_relaxed)) {
    auto block = block_rx.recv_for(kBlockWait);
    if (!block) {
      if (block.error() != chan::RecvError::Timeout)
        break;  // the stream and its callbacks are gone
      if (stream_failed->load()) {
        lost = fmt::format("the input {} went away", dev->label);
        break;
      }
      continue;
    }
    mono.clear();
    audio_util::downmix_into(*block, cfg->channels, mono);
    for (float x : mono) {
      float a = std::fabs(x);
      if (a > peak) peak = a;  // a NaN never compares greater
    }
    resampler.process(mono, pending);

    size_t taken = 0;
    while (pending.size() - taken >= kChunkSamples) {
      stt::Chunk chunk;
      chunk.reserve(kChunkSamples);
      chunk.assign(pending.begin() + taken, pending.begin() + taken + kChunkSamples);
      taken += kChunkSamples;
      if (!chunks.send(std::move(chunk))) {
        worker_gone = true;
        // A worker that gave up on the audio says why; one that just ended the session (a
        // crash, whose own recovery stops the capture) says nothing, and neither do we.
        if (auto why = options.refusal ? options.refusal->get() : std::nullopt)
          lost = fmt::format("the speech engine stopped taking audio: {}", *why);
        break;
      }
    }
    if (worker_gone) break;
    pending.erase(pending.begin(), pending.begin() + taken);

    // One reading per block: the new window starts at the moment this block was looked at.
    const auto level_now = level_clock();
    if (level_now - level_at >= kLevelInterval) {
      app.emit("stt:level", ojson{{"peak", f32_value(peak)}});
      level_at = level_now;
      peak = 0.0f;
    }
  }

  stream.reset();
  if (!worker_gone && !pending.empty())
    (void)chunks.send(stt::Chunk(pending.begin(), pending.end()));
  chunks.close();
  if (lost && options.on_lost) options.on_lost(std::move(*lost));
  return {};
}

Result<std::thread> start(platform::AppHandle& app, std::optional<std::string> device,
                          ChunkSender chunks, std::shared_ptr<std::atomic<bool>> stop,
                          Confirm confirm, CaptureOptions options) {
  try {
    return rt::spawn("", [&app, device = std::move(device), chunks = std::move(chunks),
                          stop = std::move(stop), confirm = std::move(confirm),
                          options = std::move(options)]() mutable {
      auto r =
          run_capture(app, std::move(device), std::move(chunks), stop, confirm, std::move(options));
      if (!r) (void)confirm.send(Status(std::unexpect, r.error()));
    });
  } catch (const std::system_error& e) {
    return fail(fmt::format("could not start the capture thread: {}", e.what()));
  }
}

namespace {

const dispatch::Command kCommands[] = {
    {"list_devices", dispatch::Runs::Main, dispatch::Needs::Nothing,
     [](dispatch::Ctx& c) -> dispatch::Reply {
       ojson out = ojson::array();
       for (auto& d : list_devices(c.app)) out.push_back(to_json(d));
       return out;
     }},
};

}  // namespace

std::span<const dispatch::Command> commands() { return kCommands; }

}  // namespace audio
