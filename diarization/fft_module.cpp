// The KissFFT functions mel.cpp calls, forwarded into libmm_kissfft.so. A new kiss_ call in
// mel.cpp needs its line here.
#include "diarization/fft_module.hpp"

#include <kiss_fftr.h>

#include "platform/module_forwarders.hpp"

// X(return type, name, parameters, arguments)
#define MM_KISSFFT_FUNCTIONS(X)                                                         \
  X(kiss_fftr_cfg, kiss_fftr_alloc, (int nfft, int inverse, void* mem, size_t* lenmem), \
    (nfft, inverse, mem, lenmem))                                                       \
  X(void, kiss_fftr, (kiss_fftr_cfg cfg, const kiss_fft_scalar* in, kiss_fft_cpx* out), \
    (cfg, in, out))

MM_MODULE_FORWARDERS(MM_KISSFFT_FUNCTIONS, "the FFT library (KissFFT)", "libmm_kissfft.so")

Status diar_rs::sortformer::load_fft() { return module().load(); }
