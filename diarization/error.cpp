#include "diarization/error.hpp"

namespace diar_rs::error {

std::string Error::display() const {
  switch (kind) {
    case Kind::Io:
      return "IO error: " + text;
    case Kind::Runtime:
      return "ONNX Runtime error: " + text;
    case Kind::Audio:
      return "Audio processing error: " + text;
    case Kind::Model:
      return "Model error: " + text;
  }
  return text;
}

}  // namespace diar_rs::error
