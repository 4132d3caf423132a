// Forwarders into a lazily opened module, for a library's functions listed as
// X(return type, name, parameters, arguments). Used once per module, in its own source file at
// global scope:
//
//   MM_MODULE_FORWARDERS(MM_FFMPEG_FUNCTIONS, "the audio file decoder (FFmpeg)", "libmm_ffmpeg.so")
//
// It defines, in an unnamed namespace, `module()`: the process's `platform::LazyModule` for the
// file, made on first use and never destroyed (threads may still call a forwarder while the
// statics are destroyed at exit), and one `extern "C"` function per entry, with the library's own
// name, that resolves its target on first call. Callers load the module before they call into it
// (platform/module.hpp).
#pragma once

#include <cstddef>

#include "platform/module.hpp"

#define MM_MODULE_INDEX_(ret, name, params, args) k_##name,
#define MM_MODULE_NAME_(ret, name, params, args) #name,
#define MM_MODULE_FORWARD_(ret, name, params, args)                                        \
  extern "C" ret name params {                                                             \
    static const auto fn = reinterpret_cast<decltype(&::name)>(module().symbol(k_##name)); \
    return fn args;                                                                        \
  }

#define MM_MODULE_FORWARDERS(LIST, WHAT, FILE)                        \
  namespace {                                                         \
  enum Index : size_t { LIST(MM_MODULE_INDEX_) };                     \
  constexpr const char* kSymbols[] = {LIST(MM_MODULE_NAME_)};         \
  platform::LazyModule& module() {                                    \
    static auto& m = *new platform::LazyModule(WHAT, FILE, kSymbols); \
    return m;                                                         \
  }                                                                   \
  }                                                                   \
  LIST(MM_MODULE_FORWARD_)
