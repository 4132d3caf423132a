// The whisper.cpp engine: loads a "ggml-" speech model and transcribes 16 kHz mono audio into
// text and, on request, word-timed spans.
//
// An `Engine` is a shared whisper.cpp context holding only the weights; it is freed when its last
// copy goes. Each `transcribe` creates and frees its own decoding state, so calls share nothing
// but the read-only context and the process-wide reading of the machine's processor time that
// sizes their thread teams (behind its own leaf lock). The speech worker thread is the only caller
// in the application; whisper.cpp runs its own compute threads inside a call, as many as
// `thread_count` gives. whisper.cpp's own logging is silenced process-wide on the first load,
// except errors, which become "[whisper] …" lines on standard error.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

struct whisper_context;

namespace whisper {

// Inputs shorter than this many samples (1.125 s) are padded with zeros to it: whisper.cpp
// refuses to decode less than about a second.
inline constexpr size_t kMinSamples = 18'000;

struct WordSpan {
  std::string text;
  float start = 0;  // seconds
  float end = 0;
};

struct Transcript {
  std::string text;             // the non-empty segment texts, trimmed, joined by one space
  std::vector<WordSpan> words;  // word mode only
};

class Engine {
 public:
  // Loads the model file with the GPU, flash attention and DTW timestamps off. The error is a
  // description of the failure (the caller words the message around it).
  static Result<Engine> load(const std::filesystem::path& model);

  // Transcribes 16 kHz mono samples. `lang` absent: whisper.cpp detects the language. Word mode
  // gives one span per word (one whisper.cpp segment per word) and is the file job's: it may use
  // every free core; otherwise the call is a live segment's (`Beside::live_capture`).
  Result<Transcript> transcribe(std::span<const float> samples,
                                const std::optional<std::string>& lang, bool word_mode) const;

 private:
  explicit Engine(std::shared_ptr<whisper_context> ctx) : ctx_(std::move(ctx)) {}
  std::shared_ptr<whisper_context> ctx_;
};

// True when the file name (the path's last component) is valid UTF-8, longer than 4 bytes and
// starts with "ggml-": such models are run by whisper.cpp, every other by the Parakeet engine.
bool is_whisper_model(const std::filesystem::path& model);

// The language code handed to whisper.cpp: the part before the first "-", ASCII lower-cased;
// "auto" (detect) when none is given.
std::string language_param(const std::optional<std::string>& lang);

// Compute threads for one transcription, file job and live segment alike. whisper.cpp's OpenMP
// threads spin while they wait for each other; that is what makes a call fast (letting them sleep
// made every job about 4x slower), but a spinning team with more threads than free cores stalls
// at each of its many barriers whenever one of its threads is not running, and a job then takes
// many times longer. So a call uses at most 4 threads (whisper.cpp's own default; 6 or 8 are no
// faster on an idle machine) and, while other processes keep cores busy, no more than the cores
// they left free: the `usable` processors (platform::usable_processors: the caller's affinity mask
// and CPU quota, not the machine's count) less `busy_elsewhere`, the cores' worth of processor time
// the rest of the machine used just before the call, a core counting as free when at most a
// quarter of it was used. A live segment is decoded while capture goes on in this process and
// in the sound server, whose frequent wake-ups would each stall a team as large as the free
// cores: under load (a quarter of a core or more used elsewhere) it counts only wholly free
// cores and leaves one of them to those. At least 1; up to 4 when `usable` is unknown (0 or
// less).
enum class Beside { nothing, live_capture };
int thread_count(long usable, double busy_elsewhere, Beside beside);

// Sets what the speech engine's libraries read from the environment as they load. Among them:
// OpenBLAS's worker threads (the encoder's large products) spin for about 0.1 s after each
// product before they sleep (2^28 cycles, its default); beside busy cores those spinning threads
// took the cores the decoder's threads needed (a file job 1.1x and a live segment 1.1x slower
// beside four busy cores than with them asleep at once, no difference on an idle machine). A
// value the user has set is kept. Call at the start of `main`, before any thread starts: the
// environment is not safe to change while another thread reads it.
void set_process_environment();

// The processor time that the "cpu" line of a /proc/stat text counts as used (user, nice, system,
// irq, softirq and steal), in clock ticks; nothing when the line is missing or malformed.
std::optional<unsigned long long> busy_ticks(std::string_view proc_stat);

// Cores' worth of processor time that other processes used just before now: the machine's busy
// time less this process's own, over the time since the previous transcription ended when that
// lies between 0.1 and 20 s (between live segments it covers the speech just heard), otherwise
// over a 50 ms window taken now; at most the processors online, 0 when /proc/stat cannot be
// read. Thread-safe.
double busy_elsewhere();

// The file transcript JSON of one clip: [{"text", "words": [{"end", "start", "w"}]}], compact,
// keys sorted, times widened from 32-bit floats, non-finite times as null.
std::string transcript_json(const Transcript& t);

// What one `transcribe` handed to whisper.cpp, for tests that check the decoding settings.
struct FullCall {
  std::string language;
  int threads = 0;
  double busy_elsewhere = 0;  // what the thread count was chosen from
  int best_of = 0;
  bool greedy = false;
  bool token_timestamps = false;
  int max_len = 0;
  bool split_on_word = false;
  bool suppress_blank = false;
  bool no_context = false;
  bool translate = false;
  std::vector<float> samples;
};
// Installs an observer called just before each decode (empty: none). Tests only.
void set_full_observer(std::function<void(const FullCall&)> observer);

}  // namespace whisper
