// The llama.cpp engine, bound at run time: finding its libraries in an engine folder, opening
// them, silencing their logs, letting ggml load its compute back ends, resolving the llama.cpp
// functions the program calls and checking that the library's by-value records are the ones this
// program was built against (llama_api.hpp, included only inside this folder).
//
// The engine record is immutable once built and shared by reference counting (the worker's
// model set and every loaded model hold it); it has no release step. Libraries opened by a
// successful load are never closed: they stay for the life of the process, and a later load
// gets the same images back from the loader. `Engine::load` runs on the language-model worker
// thread; the rest is pure.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/result.hpp"

namespace llm_rs {

// Opaque handles of the library, never looked into.
struct RawModel;
struct RawContext;
struct RawVocab;
struct RawMemory;
struct RawSampler;

// `dir`/lib<name>.so, else `dir`/lib<name>.so.0, when something exists there (links followed,
// any kind of entry).
std::optional<std::filesystem::path> find_lib(const std::filesystem::path& dir,
                                              std::string_view name);

// An open shared library (dlopen, lazy binding, local symbols); closed when dropped unless
// released.
class Library {
 public:
  Library() = default;
  explicit Library(void* h) : h_(h) {}
  Library(Library&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Library& operator=(Library&& o) noexcept {
    if (this != &o) {
      close();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~Library() { close(); }
  void* get() const { return h_; }
  // Keeps the library open for the life of the process.
  void* release() { return std::exchange(h_, nullptr); }
  void close();

 private:
  void* h_ = nullptr;
};

// "failed to load {path}: {why}" on failure: the loader's text, or the reason the path is not an
// openable regular file (a FIFO would block the loader).
Result<Library> load_library(const std::filesystem::path& path);

struct Engine;  // the function table and the two library handles (llama_api.hpp)
using EnginePtr = std::shared_ptr<const Engine>;

// Opens the engine in `dir` (made absolute first: an empty or relative folder never turns into
// a search of the system's library path). Every library the loading may open (libggml, libllama,
// libggml-base and the back ends "libggml-*.so" ggml opens under `dir`) must be a regular file
// before the first is opened. Failure texts: "libggml.so not found in {dir}",
// "libllama.so not found in {dir}", "failed to load {}: {}", "missing symbol {name}: {}",
// "dll dir contains NUL", "the llama.cpp library in {dir} is not the build this program was made
// for".
Result<EnginePtr> load_engine(const std::filesystem::path& dir);

}  // namespace llm_rs
