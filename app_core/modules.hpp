// The heavy libraries of the back end, opened on first use rather than at start-up: the file
// decoder (FFmpeg, in the module libmm_ffmpeg.so), the speech engine (whisper.cpp with
// OpenBLAS and OpenMP, in libmm_whisper.so) and the engine pack's libzip and libcrypto (in
// libmm_pack.so; libcurl is the platform layer's, platform/curl.hpp). Their C functions are
// defined by forwarders (modules_*.cpp) that call into the loaded module, so decode.cpp,
// whisper.cpp and models_download.cpp call them as before; each entry point loads its module
// first and turns a failure into its own error.
//
// Any thread may load; each module is loaded once and stays loaded for the life of the process.
// A forwarder called before its module loaded is a fault of the program and aborts.
#pragma once

#include "platform/result.hpp"

namespace modules {

// "the audio file decoder (FFmpeg) could not be loaded: {reason}".
Status load_ffmpeg();

// "the speech engine (whisper.cpp) could not be loaded: {reason}".
Status load_whisper();

// "the engine pack libraries (libzip, OpenSSL) could not be loaded: {reason}".
Status load_pack();

}  // namespace modules
