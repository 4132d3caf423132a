// Audio capture for live sessions: one capture thread per session opens an input device, turns
// its blocks into 16 kHz mono chunks of 2,560 samples for the speech worker, and reports the
// input level as "stt:level"; plus the device list for the pages ("list_devices").
//
// Threads: the backend's audio thread runs the stream callbacks, which only convert one buffer and
// hand it to the capture thread over a channel private to that capture; the capture thread runs
// `run_capture`; the starter (session control) waits for the one start confirmation. A capture
// whose audio stops by itself (the input went away, or the speech worker stopped taking chunks
// and said why) ends on its own and tells its `on_lost`, which must not wait for the capture
// thread (session control hands the stop to a task). Ownership:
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
// A device (or sound server) that has not started by the start's deadline.
inline constexpr std::string_view kStartTimedOut = "audio device did not start within 5s";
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

struct CaptureOptions {
  // Every wait on the sound system while the device opens ends here; a device that has not
  // started by then fails the start with `kStartTimedOut`.
  platform::Deadline deadline = platform::Deadline::max();
  // Called once, on the capture thread after the capture has ended by itself, with the text that
  // tells the user why: "the input … went away" or "the speech engine stopped taking audio: …".
  // Never called for a capture that was asked to stop.
  std::function<void(std::string why)> on_lost = {};
  // Where the speech worker leaves its reason for dropping the chunks (see `stt::AudioRefusal`).
  std::shared_ptr<const stt::AudioRefusal> refusal = {};
  // The clock of the "stt:level" rate limit (the steady clock when empty).
  LevelClock level_clock = {};
};

// Starts the backend, so that it follows the input devices before the first device list is asked
// for (the setup step calls it).
void watch_devices(platform::AppHandle& app);

// Every input device with a readable name, in the backend's order, as the backend last saw them
// (it never waits for the sound system); [] when there is no list.
std::vector<DeviceEntry> list_devices(platform::AppHandle& app);

// The capture thread's body. Returns once the capture has ended (stop flag, stream gone, or the
// speech worker gone), or with the error that kept it from starting.
Status run_capture(platform::AppHandle& app, std::optional<std::string> device, ChunkSender chunks,
                   std::shared_ptr<std::atomic<bool>> stop, Confirm confirm,
                   CaptureOptions options = {});

// Starts an unnamed capture thread running `run_capture`; when that returns an error, the thread
// sends it on `confirm`. Fails only when the thread cannot be created.
Result<std::thread> start(platform::AppHandle& app, std::optional<std::string> device,
                          ChunkSender chunks, std::shared_ptr<std::atomic<bool>> stop,
                          Confirm confirm, CaptureOptions options = {});

// "list_devices".
std::span<const dispatch::Command> commands();

}  // namespace audio
