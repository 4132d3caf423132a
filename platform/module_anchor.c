/* The one source of the program's library modules (libmm_ffmpeg.so, libmm_whisper.so,
   libmm_onnxruntime.so, libmm_curl.so, libmm_pack.so, libmm_pulse.so, libmm_kissfft.so;
   libmm_cld2.so adds a shim): a module holds no code of ours, only the library it wraps and what
   that needs, and the program resolves the library's functions through it (platform/module.hpp).

   Each module exports the stamp of the build that made it. The loader compares it with its own
   before it resolves anything: a module of another build (the program was upgraded or rebuilt
   while it ran) may wrap another version of its library, whose records the program would pass
   with the wrong layout. */
#ifndef MM_BUILD_ID
#include "config/build_id.h"
#endif

__attribute__((visibility("default"))) const char mm_module_build_id[] = MM_BUILD_ID;
