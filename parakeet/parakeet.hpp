// Binding of the Parakeet engine library, a C library opened at run time, and the filter that
// cleans its text of language tags.
//
// The speech worker thread alone uses an engine, its models and their streams. `Engine` is shared
// (std::shared_ptr) between the worker and every `Model` loaded from it; dropping the last
// reference frees the record but never closes the library: once opened, an engine library stays
// loaded until the process ends, since code the library started (its threads, its atexit
// handlers) may still point into it. A `Model` frees its engine context when dropped; a `Stream`
// releases its streaming session when dropped and must not outlive the model it came from.
// Every text the library returns is copied (invalid UTF-8 replaced) and released at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "parakeet/parakeet_capi.h"
#include "platform/result.hpp"

namespace parakeet_rs {

using RawCtx = parakeet_ctx*;
using RawStream = parakeet_stream*;
using StreamEvent = parakeet_stream_event;

// The lowest ABI version of the library this binding can call.
inline constexpr int kRequiredAbi = 5;

class Engine {
 public:
  // Opens the library at `path` (an absolute path) and resolves its 14 functions.
  static Result<std::shared_ptr<Engine>> load_library(const std::filesystem::path& path);

  // Copies a text returned by a transcribe, feed or finalize call and releases it; null stays
  // absent.
  std::optional<std::string> take_string(char* text) const;

  // Field order is the library's function table, then the handle.
  decltype(&::parakeet_capi_abi_version) abi_version = nullptr;
  decltype(&::parakeet_capi_load) load = nullptr;
  decltype(&::parakeet_capi_free) free = nullptr;
  decltype(&::parakeet_capi_transcribe_pcm_lang) transcribe_pcm_lang = nullptr;
  decltype(&::parakeet_capi_transcribe_path_json) transcribe_path_json = nullptr;
  decltype(&::parakeet_capi_transcribe_pcm_batch_json_lang) transcribe_pcm_batch_json_lang =
      nullptr;
  decltype(&::parakeet_capi_stream_begin_lang) stream_begin_lang = nullptr;
  decltype(&::parakeet_capi_stream_feed) stream_feed = nullptr;
  decltype(&::parakeet_capi_stream_finalize) stream_finalize = nullptr;
  decltype(&::parakeet_capi_stream_drain_events) stream_drain_events = nullptr;
  decltype(&::parakeet_capi_free_events) free_events = nullptr;
  decltype(&::parakeet_capi_stream_free) stream_free = nullptr;
  decltype(&::parakeet_capi_free_string) free_string = nullptr;
  decltype(&::parakeet_capi_last_error) last_error = nullptr;
  void* handle = nullptr;
};

class Stream;

// Newly recognised text of one fed chunk and whether the engine saw an end of utterance.
struct Fed {
  std::string text;
  bool eou = false;
};

class Model {
 public:
  static Result<Model> load(std::shared_ptr<Engine> engine, const std::filesystem::path& model);

  Model(Model&& o) noexcept;
  Model& operator=(Model&& o) noexcept;
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  ~Model();

  // The context's last error (invalid UTF-8 replaced), or "unknown error" when it has none.
  std::string last_error() const;

  // One batch call over a single clip at its own sample rate (flag 0): the file transcript JSON.
  Result<std::string> transcribe_batch_json(std::span<const float> samples, int sample_rate,
                                            const std::optional<std::string>& lang) const;

  // Opens a streaming recognition for `lang` (absent: the engine's own choice).
  Result<Stream> begin_stream(const std::optional<std::string>& lang) const;

  const std::shared_ptr<Engine>& engine() const { return engine_; }
  RawCtx ctx() const { return ctx_; }

 private:
  Model(std::shared_ptr<Engine> engine, RawCtx ctx) : engine_(std::move(engine)), ctx_(ctx) {}
  std::shared_ptr<Engine> engine_;
  RawCtx ctx_ = nullptr;
};

class Stream {
 public:
  Stream(Stream&& o) noexcept : engine_(std::move(o.engine_)), ctx_(o.ctx_), raw_(o.raw_) {
    o.raw_ = nullptr;
  }
  Stream& operator=(Stream&& o) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() { reset(); }

  // Feeds one block of 16 kHz samples. A failed feed gives the engine's last error; a block
  // too large for the C int count gives "PCM block too large".
  Result<Fed> feed(std::span<const float> samples);
  // The remaining text at the end of the stream; absent when finalisation failed.
  std::optional<std::string> finalize();
  // Releases the streaming session now (idempotent).
  void reset();

  RawStream raw() const { return raw_; }

 private:
  friend class Model;
  Stream(std::shared_ptr<Engine> engine, RawCtx ctx, RawStream raw)
      : engine_(std::move(engine)), ctx_(ctx), raw_(raw) {}
  std::string last_error() const;
  std::shared_ptr<Engine> engine_;
  RawCtx ctx_ = nullptr;  // the model's context, for its last error
  RawStream raw_ = nullptr;
};

// The language (or the text) as a C string: absent stays absent; a NUL inside fails with
// "string contains an interior NUL byte".
Result<std::optional<std::string>> opt_cstring(const std::optional<std::string>& text);
// The pointer to pass for an `opt_cstring` result: null when absent.
inline const char* c_ptr(const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; }

// Removes language tags such as "<en>" or "<de-AT>" (and a space after a tag that would double
// one already written); trims nothing else.
std::string strip_lang_tags_no_trim(std::string_view text);

// The language-tag filter of one live session: a tag split across pieces is held back until it
// is complete, so it never reaches the text.
struct LangTagFilter {
  std::string pending;
  bool last_was_space = false;

  // The part of the stream's text that is ready, tags removed, an unfinished tag kept back.
  std::string push(std::string_view piece);
  // Drops a leading space when the previous ready text ended with one.
  std::string collapse(std::string text);
};

}  // namespace parakeet_rs
