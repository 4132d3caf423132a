// The KissFFT functions mel.cpp calls, forwarded into libmm_kissfft.so. A new kiss_ call in
// mel.cpp needs its line here.
#include "diarization/fft_module.hpp"

#include <kiss_fftr.h>

#include "platform/module.hpp"

// X(return type, name, parameters, arguments)
#define MM_KISSFFT_FUNCTIONS(X)                                                         \
  X(kiss_fftr_cfg, kiss_fftr_alloc, (int nfft, int inverse, void* mem, size_t* lenmem), \
    (nfft, inverse, mem, lenmem))                                                       \
  X(void, kiss_fftr, (kiss_fftr_cfg cfg, const kiss_fft_scalar* in, kiss_fft_cpx* out), \
    (cfg, in, out))

namespace {

enum Index : size_t {
#define MM_INDEX(ret, name, params, args) k_##name,
  MM_KISSFFT_FUNCTIONS(MM_INDEX)
#undef MM_INDEX
};

constexpr const char* kSymbols[] = {
#define MM_NAME(ret, name, params, args) #name,
    MM_KISSFFT_FUNCTIONS(MM_NAME)
#undef MM_NAME
};

platform::LazyModule& module() {
  static auto& m = *new platform::LazyModule("the FFT library (KissFFT)", "libmm_kissfft.so",
                                             kSymbols);  // never destroyed
  return m;
}

}  // namespace

Status diar_rs::sortformer::load_fft() { return module().load(); }

#define MM_FORWARD(ret, name, params, args)                                                \
  extern "C" ret name params {                                                             \
    static const auto fn = reinterpret_cast<decltype(&::name)>(module().symbol(k_##name)); \
    return fn args;                                                                        \
  }
MM_KISSFFT_FUNCTIONS(MM_FORWARD)
#undef MM_FORWARD
