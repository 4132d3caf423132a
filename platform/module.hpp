// The program's own shared modules: each wraps one heavy library (the file decoder, the speech
// engine, the diarization runtime) so that the program opens it on first use instead of at
// start-up, when every library it links is mapped and relocated before the first window shows.
//
// A `Module` owns one handle from the dynamic loader and closes it when dropped, unless it was
// released. A `LazyModule` is a process-wide value: the first `load` (any thread) opens the file
// and resolves every symbol its callers need, under its own lock (a leaf), and keeps the module
// for the life of the process; later calls return the same outcome without touching the loader.
// Its owner never destroys it: threads still running while the process exits (and the destructors
// of other statics) may call its forwarders. A module is loaded only when it carries the stamp of
// the program's own build: the modules lie beside the program and are opened long after it
// started, by which time an upgrade or a rebuild may have replaced them.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace platform {

class Module {
 public:
  Module() = default;
  Module(Module&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Module& operator=(Module&& o) noexcept;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  ~Module();

  // Opens the file with lazy binding and local symbols. "failed to load {path}: {loader's text}";
  // a relative path is refused before the loader could search for it.
  static Result<Module> open(const std::filesystem::path& path);

  // The address of `name` in the module or the libraries it needs. "missing symbol {name}: {}".
  Result<void*> symbol(const char* name) const;

  explicit operator bool() const { return h_ != nullptr; }
  // Keeps the module loaded for the life of the process.
  void* release() { return std::exchange(h_, nullptr); }

 private:
  explicit Module(void* h) : h_(h) {}
  void* h_ = nullptr;
};

// The folders the program's modules lie in, in search order: "lib" beside the program's own
// folder (the build tree's bin/ and lib/, or an installed bin/ and lib/), then that folder's
// "murmurline" subfolder (an installed layout that keeps them private). Empty when the program's
// own path cannot be read.
std::vector<std::filesystem::path> module_dirs();

// The stamp of the build this program came from; every module of the same build exports it as
// `kBuildIdSymbol` (a NUL-terminated string, platform/module_anchor.c).
inline constexpr const char* kBuildIdSymbol = "mm_module_build_id";
std::string_view build_id();

// None when `module` carries this build's stamp; otherwise the refusal, "{file} is from another
// build of Murmurline (it was updated or rebuilt while Murmurline was running): restart
// Murmurline". A module without a stamp is of another build too.
std::optional<std::string> other_build(const Module& module, std::string_view file);

// Opens `file` from the first of `dirs` that holds it; when none does, "{file} not found in
// {dirs, comma-separated}". A file that is found but fails to open gives the loader's error.
Result<Module> open_module(std::string_view file, std::span<const std::filesystem::path> dirs);

class LazyModule {
 public:
  // `what` names the library for the user ("the audio file decoder (FFmpeg)"); `file` is the
  // module's file name (both copied); `symbols` are all the names its callers will ask for, in
  // storage that outlives the module value.
  LazyModule(std::string_view what, std::string_view file, std::span<const char* const> symbols)
      : what_(what), file_(file), symbols_(symbols) {}

  // Loads the module from `module_dirs()` once, refusing one of another build (`other_build`)
  // before any of its symbols is resolved. Failure: "{what} could not be loaded: {reason}".
  Status load();
  // Same, from explicit folders (tests).
  Status load_from(std::span<const std::filesystem::path> dirs);

  // The resolved address of `symbols[index]`, loading first if nobody did. Callers check `load`
  // before they use the module: reaching here without it is a fault of the program, and a failed
  // load aborts with the module's error.
  void* symbol(size_t index);

 private:
  const std::string what_;
  const std::string file_;
  std::span<const char* const> symbols_;
  std::mutex mu_;  // leaf; guards everything below
  std::optional<Status> outcome_;
  std::vector<void*> addresses_;
};

}  // namespace platform
