// Real audio files for tests, generated at test time with sox, espeak-ng and ffmpeg into a folder
// the caller owns (usually a TempDir). Nothing here is cached or shared between tests.
//
// Every function runs the tool directly (no shell, so paths need no quoting) and throws
// std::runtime_error with the tool's output when it fails, which GoogleTest reports as a test
// failure. Call from any thread; each call only writes the file it names.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// Runs argv[0] (looked up on PATH) with the arguments; throws with its output on a non-zero exit.
void run_tool(const std::vector<std::string>& argv);

// True when sox, espeak-ng and ffmpeg are all on PATH.
bool audio_tools_available();

// Spoken English (espeak-ng) as a 16-bit PCM WAV at `rate` Hz with `channels` identical channels,
// written to dir/name. Deterministic: no dither.
std::filesystem::path speech_wav(const std::filesystem::path& dir, const std::string& name,
                                 const std::string& text, int rate = 16000, int channels = 1);

// A sine tone (sox synth) as a 16-bit PCM WAV; with two channels the right channel is silent, so
// a correct mono mix is exactly half of the left.
std::filesystem::path tone_wav(const std::filesystem::path& dir, const std::string& name,
                               double seconds, int rate = 16000, int channels = 1,
                               double freq_hz = 440.0);

// ffmpeg -i input [args...] output, overwriting output. `args` typically picks codec and rate,
// e.g. {"-c:a", "libmp3lame", "-b:a", "64k"}.
std::filesystem::path ffmpeg_convert(const std::filesystem::path& input,
                                     const std::filesystem::path& output,
                                     const std::vector<std::string>& args);

// Reads a 16-bit PCM WAV written by the functions above as interleaved samples scaled by 2^-15.
std::vector<float> read_pcm16_wav(const std::filesystem::path& path, int* rate = nullptr,
                                  int* channels = nullptr);

}  // namespace testing_support
