// Audio capture for live sessions: one capture thread per session opens an input device, turns
// its blocks into 16 kHz mono chunks of 2,560 samples for the speech worker, and reports the
// input level as "stt:level"; plus the device list for the pages ("list_devices").
//
// Threads: the backend's audio thread runs the stream callbacks, which only convert one buffer and
// hand it to the capture thread over a channel private to that capture; the capture thread runs
// `run_capture`; the starter (session control) waits for the one start confirmation. Ownership:
// the capture thread owns the stream and its resampler state; the chunk channel's sending side is
// shared with the starter through `ChunkSender`, so that a starter that gave up can close it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app_core/dispatch.hpp"
#include "app_core/stt_types.hpp"
#include "platform/app_handle.hpp"
#include "platform/audio_backend.hpp"
#include "platform/channel.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace audio {

inline constexpr size_t kChunkSamples = 2560;
inline constexpr std::string_view kSystemAudioRefused =
    "capturing system audio through a \"sys:\" device is not supported on Linux — pick a "
    "microphone, or pick a \"Monitor of …\" input to capture what the computer plays";

struct DeviceEntry {
  std::string id;
  std::string label;
};
ojson to_json(const DeviceEntry& d);

// A 32-bit float widened the way JSON should show it: its shortest decimal form (0.1f gives 0.1,
// not 0.10000000149011612).
double f32_value(float v);

// The audio backend an application uses: the one registered as shared state (tests and shells
// may register theirs), else PulseAudio.
struct BackendSlot {
  std::shared_ptr<platform::AudioBackend> backend;
};
std::shared_ptr<platform::AudioBackend> backend_of(platform::AppHandle& app);

// The sending side of one session's chunk channel, shared by the capture thread and its starter.
// `close` drops the sender for every holder, so the speech worker sees the end of the audio even
// while a capture thread is still stuck opening its device. The slot's mutex is a leaf.
class ChunkSender {
 public:
  ChunkSender() = default;
  explicit ChunkSender(chan::Sender<stt::Chunk> tx);
  // False when the channel was closed here or the receiver is gone.
  bool send(stt::Chunk chunk) const;
  void close() const;

 private:
  struct Slot {
    std::mutex mu;
    std::optional<chan::Sender<stt::Chunk>> tx;
  };
  std::shared_ptr<Slot> slot_;
};

// The one start result: success once the stream plays, or the error that ended the capture.
using Confirm = chan::Sender<Status>;
using LevelClock = std::function<std::chrono::steady_clock::time_point()>;

// Every input device with a readable name, in the backend's order; [] when there is no list.
std::vector<DeviceEntry> list_devices(platform::AppHandle& app);

// The capture thread's body. Returns once the capture has ended (stop flag, stream gone, or the
// speech worker gone), or with the error that kept it from starting. `level_clock` is the clock
// of the "stt:level" rate limit (the steady clock when empty).
Status run_capture(platform::AppHandle& app, std::optional<std::string> device, ChunkSender chunks,
                   std::shared_ptr<std::atomic<bool>> stop, Confirm confirm,
                   LevelClock level_clock = {});

// Starts an unnamed capture thread running `run_capture`; when that returns an error, the thread
// sends it on `confirm`. Fails only when the thread cannot be created.
Result<std::thread> start(platform::AppHandle& app, std::optional<std::string> device,
                          ChunkSender chunks, std::shared_ptr<std::atomic<bool>> stop,
                          Confirm confirm);

// "list_devices".
std::span<const dispatch::Command> commands();

}  // namespace audio
