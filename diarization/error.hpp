// The diarizer's error: one of four kinds, each shown with its own prefix. A plain value, copied
// freely between threads.
#pragma once

#include <string>
#include <utility>

namespace diar_rs::error {

enum class Kind { Io, Runtime, Audio, Model };

struct Error {
  Kind kind = Kind::Runtime;
  std::string text;

  // "IO error: {}", "ONNX Runtime error: {}", "Audio processing error: {}", "Model error: {}".
  std::string display() const;
  bool operator==(const Error&) const = default;
};

inline Error runtime(std::string text) { return {Kind::Runtime, std::move(text)}; }
inline Error audio(std::string text) { return {Kind::Audio, std::move(text)}; }
inline Error model(std::string text) { return {Kind::Model, std::move(text)}; }

}  // namespace diar_rs::error
