#include "diarization/runtime_module.hpp"

#include <onnxruntime_c_api.h>

#include "platform/module.hpp"

namespace diar_rs::execution {
namespace {

constexpr const char* kSymbols[] = {"OrtGetApiBase"};

platform::LazyModule& module() {
  static auto& m =
      *new platform::LazyModule("the diarization runtime (ONNX Runtime)", "libmm_onnxruntime.so",
                                kSymbols);  // never destroyed
  return m;
}

}  // namespace

Status load_runtime() { return module().load(); }

}  // namespace diar_rs::execution

extern "C" const OrtApiBase* ORT_API_CALL OrtGetApiBase(void) NO_EXCEPTION {
  using diar_rs::execution::module;
  if (!diar_rs::execution::load_runtime()) return nullptr;
  static const auto fn = reinterpret_cast<decltype(&::OrtGetApiBase)>(module().symbol(0));
  return fn();
}
