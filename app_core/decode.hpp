// Audio files to mono 32-bit float samples for file jobs (at the file's own rate, or converted to
// 16 kHz while decoding), and the plain linear conversion to 16 kHz that both share.
//
// `decode_file` runs on the speech worker thread and holds nothing after it returns: the file, the
// FFmpeg demuxer, decoder and converter are owned by the call and freed on every return path.
// It reads only the named local file, and only a regular one (a FIFO would block the worker): the
// container is read through our own file descriptor, only the audio containers listed in decode.cpp
// are accepted, and no demuxer may open any other file or address. FFmpeg's log output is silenced
// (errors come back as text, never on stderr).
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/result.hpp"

namespace decode {

struct Decoded {
  std::vector<float> samples;  // one per frame: the mean of the frame's channels
  uint32_t sample_rate = 0;    // the track's own rate (16,000 when it states none)
};

// The largest clip the engines take in one call (their sample count is a signed 32-bit int).
inline constexpr std::size_t kMaxSamples = 2'147'483'647;

// Decodes the default audio track of `path`, keeping encoder delay and padding, skipping
// malformed packets. Errors are the user-facing texts ("cannot open …", "unrecognized audio
// format: …", "unsupported codec: …", "audio clip too long for a single call", …).
Result<Decoded> decode_file(const std::filesystem::path& path);

// Same with a lower sample limit, so tests can reach the "too long" stop without hours of audio.
Result<Decoded> decode_file(const std::filesystem::path& path, std::size_t max_samples);

// The same file converted to 16 kHz mono while it is decoded: the samples are exactly
// `stt::to_16k_mono(decode_file(path)->samples, rate)`, but the file's own samples are never held
// as a whole, only one decoded frame at a time. `sample_rate` is 16,000. The limit applies to the
// 16 kHz samples, and a track whose stated length already passes it is refused before anything
// is allocated.
Result<Decoded> decode_file_16k(const std::filesystem::path& path,
                                std::size_t max_samples = kMaxSamples);

}  // namespace decode

namespace stt {

// Mono samples at `rate` Hz to 16 kHz by linear interpolation (32-bit float interpolation, 64-bit
// float positions reached by repeated addition, no anti-aliasing filter). At 16,000 Hz the input
// is returned unchanged; a rate of 0 means "not stated" and is treated as 16,000 too.
std::vector<float> to_16k_mono(std::vector<float> samples, uint32_t rate);

// How many samples `to_16k_mono` makes of `n` at `rate` (to within one), without making them.
std::size_t to_16k_length(std::size_t n, uint32_t rate);

}  // namespace stt
