#include "parakeet/parakeet.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <climits>

#include "platform/files.hpp"
#include "platform/utf8.hpp"

namespace parakeet_rs {
namespace {

// Closes a library that failed one of the checks after it was opened; released on success so
// the library stays loaded for good.
struct LibraryGuard {
  void* handle;
  ~LibraryGuard() {
    if (handle) dlclose(handle);
  }
};

std::string dl_error_text() {
  const char* e = dlerror();
  return e ? utf8::lossy(e) : std::string("unknown dynamic loader error");
}

template <class Fn>
Status resolve(void* handle, const char* name, Fn& slot) {
  dlerror();
  void* sym = dlsym(handle, name);
  const char* err = dlerror();
  if (err || !sym) {
    return fail(fmt::format("missing symbol {}: {}", name,
                            err ? utf8::lossy(err) : std::string("symbol is null")));
  }
  slot = reinterpret_cast<Fn>(sym);
  return {};
}

bool is_tag_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

}  // namespace

Result<std::shared_ptr<Engine>> Engine::load_library(const std::filesystem::path& path) {
  const std::string& native = path.native();
  std::string shown = utf8::lossy(native);
  if (auto nul = platform::files::refuse_nul(native, "path"))
    return fail(fmt::format("failed to load {}: {}", shown, *nul));
  // A bare or relative name would be looked up through the loader's search path or the current
  // folder, which could pick up a library nobody meant to run.
  if (!path.is_absolute())
    return fail(fmt::format("failed to load {}: the library path is not absolute", shown));

  // dlopen reads the file with a blocking open: a FIFO would hold the speech worker.
  if (auto file = platform::files::open_regular(path); !file)
    return fail(fmt::format("failed to load {}: {}", shown, file.error()));

  // GGML_METAL_NO_RESIDENCY is set once by main before any thread starts: changing the
  // environment here could race with other threads reading it.
  dlerror();
  void* handle = dlopen(native.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle) return fail(fmt::format("failed to load {}: {}", shown, dl_error_text()));
  LibraryGuard guard{handle};

  auto engine = std::make_shared<Engine>();
  Status st;
  auto r = [&](const char* name, auto& slot) {
    if (st) st = resolve(handle, name, slot);
  };
  r("parakeet_capi_abi_version", engine->abi_version);
  r("parakeet_capi_load", engine->load);
  r("parakeet_capi_free", engine->free);
  r("parakeet_capi_transcribe_pcm_lang", engine->transcribe_pcm_lang);
  r("parakeet_capi_transcribe_path_json", engine->transcribe_path_json);
  r("parakeet_capi_transcribe_pcm_batch_json_lang", engine->transcribe_pcm_batch_json_lang);
  r("parakeet_capi_stream_begin_lang", engine->stream_begin_lang);
  r("parakeet_capi_stream_feed", engine->stream_feed);
  r("parakeet_capi_stream_finalize", engine->stream_finalize);
  r("parakeet_capi_stream_drain_events", engine->stream_drain_events);
  r("parakeet_capi_free_events", engine->free_events);
  r("parakeet_capi_stream_free", engine->stream_free);
  r("parakeet_capi_free_string", engine->free_string);
  r("parakeet_capi_last_error", engine->last_error);
  if (!st) return fail(st.error());

  int abi = engine->abi_version();
  if (abi < kRequiredAbi)
    return fail(
        fmt::format("parakeet ABI version {} is older than required {}", abi, kRequiredAbi));

  engine->handle = handle;
  guard.handle = nullptr;
  return engine;
}

std::optional<std::string> Engine::take_string(char* text) const {
  if (!text) return std::nullopt;
  std::string copy = utf8::lossy(text);
  free_string(text);
  return copy;
}

Result<Model> Model::load(std::shared_ptr<Engine> engine, const std::filesystem::path& model) {
  std::string text = utf8::lossy(model.native());
  if (auto nul = platform::files::refuse_nul(text, "path")) return fail(*nul);
  // The engine opens the model itself, with a blocking open: a FIFO, socket or device there
  // would hold the speech worker, so only files and folders are handed on.
  if (struct stat st{};
      ::stat(model.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return fail(fmt::format("failed to load model {}: not a regular file", text));
  RawCtx ctx = engine->load(text.c_str());
  if (!ctx) return fail(fmt::format("failed to load model {}", text));
  return Model(std::move(engine), ctx);
}

Model::Model(Model&& o) noexcept : engine_(std::move(o.engine_)), ctx_(o.ctx_) { o.ctx_ = nullptr; }

Model& Model::operator=(Model&& o) noexcept {
  if (this != &o) {
    if (ctx_) engine_->free(ctx_);
    engine_ = std::move(o.engine_);
    ctx_ = o.ctx_;
    o.ctx_ = nullptr;
  }
  return *this;
}

Model::~Model() {
  if (ctx_) engine_->free(ctx_);
}

std::string Model::last_error() const {
  const char* e = engine_->last_error(ctx_);
  return e ? utf8::lossy(e) : std::string("unknown error");
}

Result<std::string> Model::transcribe_batch_json(std::span<const float> samples, int sample_rate,
                                                 const std::optional<std::string>& lang) const {
  auto clang = opt_cstring(lang);
  if (!clang) return fail(clang.error());
  if (samples.size() > static_cast<size_t>(INT_MAX))
    return fail("audio clip too long for a single call");
  int lengths[1] = {static_cast<int>(samples.size())};
  char* out = engine_->transcribe_pcm_batch_json_lang(ctx_, samples.data(), lengths, 1, sample_rate,
                                                      0, c_ptr(*clang));
  auto text = engine_->take_string(out);
  if (!text) return fail(last_error());
  return std::move(*text);
}

Result<Stream> Model::begin_stream(const std::optional<std::string>& lang) const {
  auto clang = opt_cstring(lang);
  if (!clang) return fail(clang.error());
  RawStream raw = engine_->stream_begin_lang(ctx_, c_ptr(*clang));
  if (!raw) return fail(last_error());
  return Stream(engine_, ctx_, raw);
}

Stream& Stream::operator=(Stream&& o) noexcept {
  if (this != &o) {
    reset();
    engine_ = std::move(o.engine_);
    ctx_ = o.ctx_;
    raw_ = o.raw_;
    o.raw_ = nullptr;
  }
  return *this;
}

std::string Stream::last_error() const {
  const char* e = engine_->last_error(ctx_);
  return e ? utf8::lossy(e) : std::string("unknown error");
}

Result<Fed> Stream::feed(std::span<const float> samples) {
  if (samples.size() > static_cast<size_t>(INT_MAX)) return fail("PCM block too large");
  int eou = 0;
  char* out = engine_->stream_feed(raw_, samples.data(), static_cast<int>(samples.size()), &eou);
  auto text = engine_->take_string(out);
  if (!text) return fail(last_error());
  return Fed{std::move(*text), (eou & 1) != 0};
}

std::optional<std::string> Stream::finalize() {
  auto text = engine_->take_string(engine_->stream_finalize(raw_));
  // A failed finalisation only loses the tail, so the engine's reason is read and dropped.
  if (!text) (void)last_error();
  return text;
}

void Stream::reset() {
  if (raw_) engine_->stream_free(raw_);
  raw_ = nullptr;
}

Result<std::optional<std::string>> opt_cstring(const std::optional<std::string>& text) {
  if (!text) return std::optional<std::string>();
  if (auto nul = platform::files::refuse_nul(*text, "string")) return fail(*nul);
  return text;
}

std::string strip_lang_tags_no_trim(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '<') {
      size_t close = s.find('>', i + 1);
      if (close != std::string_view::npos) {
        size_t len = close - i - 1;
        bool tag = len >= 2 && len <= 6;
        for (size_t k = i + 1; tag && k < close; ++k) tag = is_tag_char(s[k]);
        if (tag) {
          i = close + 1;
          if (i < s.size() && s[i] == ' ' && (out.empty() || out.back() == ' ')) ++i;
          continue;
        }
      }
    }
    out += s[i++];
  }
  return out;
}

std::string LangTagFilter::push(std::string_view piece) {
  std::string work = std::move(pending);
  pending.clear();
  work.append(piece);
  std::string stripped = strip_lang_tags_no_trim(work);
  size_t lt = stripped.rfind('<');
  if (lt != std::string::npos && stripped.size() - lt <= 7) {
    bool can_grow = true;
    for (size_t k = lt + 1; can_grow && k < stripped.size(); ++k)
      can_grow = is_tag_char(stripped[k]);
    if (can_grow) {
      pending = stripped.substr(lt);
      stripped.resize(lt);
    }
  }
  return collapse(std::move(stripped));
}

std::string LangTagFilter::collapse(std::string text) {
  if (last_was_space && !text.empty() && text.front() == ' ') text.erase(0, 1);
  if (!text.empty()) last_was_space = text.back() == ' ';
  return text;
}

}  // namespace parakeet_rs
