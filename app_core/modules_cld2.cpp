// CLD2's detector, reached through the C function of libmm_cld2.so (cld2/shim.h).
#include <algorithm>
#include <cstdint>

#include "app_core/cld2/shim.h"
#include "app_core/modules.hpp"
#include "platform/module.hpp"

namespace {

constexpr const char* kSymbols[] = {"mm_cld2_detect"};

platform::LazyModule& module() {
  static auto& m = *new platform::LazyModule("the language detector (CLD2)", "libmm_cld2.so",
                                             kSymbols);  // never destroyed
  return m;
}

}  // namespace

Status modules::load_cld2() { return module().load(); }

std::optional<modules::DetectedLanguage> modules::detect_language(std::string_view text) {
  static const auto detect = reinterpret_cast<decltype(&mm_cld2_detect)>(module().symbol(0));
  int percent = 0;
  const char* code =
      detect(text.data(), static_cast<int>(std::min<size_t>(text.size(), INT32_MAX)), &percent);
  if (!code) return std::nullopt;
  return DetectedLanguage{code, percent};
}
