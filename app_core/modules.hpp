// The heavy libraries of the back end, opened on first use rather than at start-up: the file
// decoder (FFmpeg, in the module libmm_ffmpeg.so), the speech engine (whisper.cpp with
// OpenBLAS and OpenMP, in libmm_whisper.so) and the engine pack's libzip and libcrypto (in
// libmm_pack.so; libcurl is the platform layer's, platform/curl.hpp). Their C functions are
// defined by forwarders (modules_*.cpp) that call into the loaded module, so decode.cpp,
// whisper.cpp and models_download.cpp call them as before; each entry point loads its module
// first and turns a failure into its own error.
//
// The language detector (CLD2, in libmm_cld2.so) has a C++ interface, so its module carries one C
// function of ours over it (cld2/shim.h), reached through `detect_language`.
//
// Any thread may load; each module is loaded once and stays loaded for the life of the process.
// A forwarder called before its module loaded is a fault of the program and aborts.
#pragma once

#include <optional>
#include <string_view>

#include "platform/result.hpp"

namespace modules {

// "the audio file decoder (FFmpeg) could not be loaded: {reason}".
Status load_ffmpeg();

// "the speech engine (whisper.cpp) could not be loaded: {reason}".
Status load_whisper();

// "the engine pack libraries (libzip, OpenSSL) could not be loaded: {reason}".
Status load_pack();

// "the language detector (CLD2) could not be loaded: {reason}".
Status load_cld2();

struct DetectedLanguage {
  std::string_view code;  // CLD2's code ("en", "zh-Hant", "iw", …), in the module's storage
  int percent = 0;        // its share of the text
};
// CLD2's summary language of UTF-8 `text` (at most INT32_MAX bytes read); none when unknown.
std::optional<DetectedLanguage> detect_language(std::string_view text);

}  // namespace modules
