// ONNX Runtime, opened on first use rather than at start-up: the module libmm_onnxruntime.so
// needs the runtime library, and `OrtGetApiBase` (the runtime's one entry point, through which
// every other call goes) is defined here as a forwarder into it, so execution.cpp calls it as
// before.
//
// Any thread may load; the module is loaded once and stays loaded for the life of the process.
// Before a successful load the forwarder answers null (no runtime).
#pragma once

#include "platform/result.hpp"

namespace diar_rs::execution {

// "the diarization runtime (ONNX Runtime) could not be loaded: {reason}".
Status load_runtime();

}  // namespace diar_rs::execution
