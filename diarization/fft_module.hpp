// KissFFT, opened on first use rather than at start-up (only diarization jobs need it): the module
// libmm_kissfft.so needs libkissfft-float, and the two kiss_fftr functions mel.cpp calls are
// defined here as forwarders into it, so it calls them as before (a plan is freed with free()).
// A model load checks the module first, so a missing one is that job's error.
//
// Any thread may load; the module is loaded once and stays loaded for the life of the process.
// A forwarder called before its module loaded is a fault of the program and aborts.
#pragma once

#include "platform/result.hpp"

namespace diar_rs::sortformer {

// "the FFT library (KissFFT) could not be loaded: {reason}".
Status load_fft();

}  // namespace diar_rs::sortformer
