// The audio-input facility the capture code needs from the operating system: named input devices,
// the default one and its native configuration, and an input stream with data and error callbacks.
//
// Implementations: PulseAudio (pulse_audio.hpp) and a fake in the tests. `known_input_devices`
// answers at once from what the implementation keeps current on its own thread, so the pages'
// device list (asked on the GUI's main thread) never waits for the sound system. Every other call
// asks the sound system and may block its caller until the deadline it is given, no longer: they
// are made on a capture thread, never on the main thread. Stream callbacks run on the
// implementation's audio thread; they must only copy or convert and hand over. An `InputStream`
// is owned by the thread that built it; destroying it stops it, and no callback runs after its
// destructor returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace platform {

// The moment by which a call must have its answer (the start of a session allows 5 s in all).
using Deadline = std::chrono::steady_clock::time_point;

enum class SampleFormat { F32, I16, I8, I24, I32, I64, U8, U16, U32, U64, F64 };

// "F32", "I16", ... as the capture's "unsupported sample format {}" text shows it.
std::string_view short_name(SampleFormat f);

// The texts a backend gives for its failures, whatever the sound system behind it.
namespace audio_text {
inline constexpr std::string_view kDeviceGone =
    "The requested device is no longer available. For example, it has been unplugged.";
inline constexpr std::string_view kNoInputStream =
    "The requested stream type is not supported by the device.";
inline constexpr std::string_view kConfigNotSupported =
    "The requested stream configuration is not supported by the device.";
inline constexpr std::string_view kInvalidArgument =
    "The requested device does not support this capability (invalid argument)";
inline constexpr std::string_view kStreamDeviceGone =
    "the device associated with the stream is no longer available";
// What a call that ran out of time says (the platform's description of the failure).
inline constexpr std::string_view kNoAnswerInTime = "the sound server did not answer in time";
// "A backend-specific error has occurred: {description}".
std::string backend_specific(std::string_view description);
}  // namespace audio_text

struct InputDevice {
  std::optional<std::string> name;  // none when the device's name cannot be read
  std::string label;                // what a person sees in a device list
};

struct InputConfig {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
};

// Exactly one of the two data callbacks is used, by the stream's format. Interleaved samples.
struct InputCallbacks {
  std::function<void(std::span<const float>)> on_f32;
  std::function<void(std::span<const int16_t>)> on_i16;
  std::function<void(const std::string&)> on_error;
};

class InputStream {
 public:
  virtual ~InputStream() = default;
  // Starts delivering audio. The error is the text the user sees.
  virtual Status play(Deadline deadline) = 0;
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  // The input devices as last seen, in the platform's order, without waiting for anything: an
  // empty list until the first answer of the sound system has come in. The error is the
  // platform's own description (no list is known: no sound server).
  virtual Result<std::vector<InputDevice>> known_input_devices() = 0;
  // In the platform's order, asked now. The error is the platform's own description.
  virtual Result<std::vector<InputDevice>> input_devices(Deadline deadline) = 0;
  // None when the system has no default input. The error is the platform's own description.
  virtual Result<std::optional<InputDevice>> default_input_device(Deadline deadline) = 0;
  // The errors below are the texts the user sees.
  virtual Result<InputConfig> default_input_config(const InputDevice& device,
                                                   Deadline deadline) = 0;
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(const InputDevice& device,
                                                                  const InputConfig& config,
                                                                  InputCallbacks callbacks,
                                                                  Deadline deadline) = 0;
};

}  // namespace platform
