/* The one function of libmm_cld2.so, CLD2's language detector behind a C name so that the program
   can resolve it in the module (CLD2's own interface is C++). modules.hpp says how it is loaded. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* The summary language of `bytes` bytes of UTF-8 at `text`: its code (static storage; null when
   none was found) and, in `*percent`, its share of the text among CLD2's top three languages. */
const char* mm_cld2_detect(const char* text, int bytes, int* percent);

#ifdef __cplusplus
}
#endif
