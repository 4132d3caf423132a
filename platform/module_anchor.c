/* The one source of the program's library modules (libmm_ffmpeg.so, libmm_whisper.so,
   libmm_onnxruntime.so, libmm_curl.so, libmm_pack.so, libmm_pulse.so, libmm_kissfft.so;
   libmm_cld2.so has a shim instead): a module holds no code of ours, only the library it wraps and
   what that needs, and the program resolves the library's functions through it
   (platform/module.hpp). */
int mm_module_anchor(void) { return 0; }
