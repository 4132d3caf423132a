// libmm_cld2.so's code: a C name over CLD2's C++ detector (shim.h).
#include "app_core/cld2/shim.h"

#include <cstdio>  // CLD2's header uses it without including it

#include <cld2/public/compact_lang_det.h>

extern "C" const char* mm_cld2_detect(const char* text, int bytes, int* percent) {
  CLD2::Language language3[3];
  int percent3[3] = {0, 0, 0};
  double scores3[3] = {0, 0, 0};
  int text_bytes = 0;
  bool reliable = false;
  int valid_prefix = 0;
  const CLD2::Language lang = CLD2::ExtDetectLanguageSummaryCheckUTF8(
      text, bytes, true, nullptr, 0, language3, percent3, scores3, nullptr, &text_bytes, &reliable,
      &valid_prefix);
  *percent = 0;
  if (lang == CLD2::UNKNOWN_LANGUAGE) return nullptr;
  for (int i = 0; i < 3; ++i)
    if (language3[i] == lang) *percent = percent3[i];
  return CLD2::LanguageCode(lang);
}
