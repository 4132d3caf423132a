// Paths of the language-model fixtures the build makes (tests/llm_engine/fixtures.cmake).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace llm_fixtures {

inline std::filesystem::path build_dir() { return MM_BINARY_DIR; }
inline std::filesystem::path engine_dir() { return build_dir() / "llm-engine"; }
inline std::filesystem::path stub_dir(const std::string& variant) {
  return build_dir() / "llm-stubs" / variant;
}
inline std::filesystem::path model(const std::string& name) {
  return build_dir() / "test-models" / "llm" / (name + ".gguf");
}

// ggml starts a debugger on abort unless told not to; set before any engine is loaded.
inline const bool kNoBacktrace = [] {
  setenv("GGML_NO_BACKTRACE", "1", 1);
  return true;
}();

}  // namespace llm_fixtures

// ThreadSanitizer reports races inside the uninstrumented CPU back end: real-engine tests skip.
#if defined(__SANITIZE_THREAD__)
#define SKIP_REAL_ENGINE_UNDER_TSAN() \
  GTEST_SKIP() << "the engine's CPU back end is not instrumented"
#else
#define SKIP_REAL_ENGINE_UNDER_TSAN() (void)0
#endif
