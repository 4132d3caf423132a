// The user's custom vocabulary and the corrections it applies to recognised text.
#pragma once

#include <string>
#include <vector>

namespace words {

class Corrector {
 public:
  Corrector() = default;
  explicit Corrector(std::vector<std::string> words) : words_(std::move(words)) {}
  const std::vector<std::string>& words() const { return words_; }

 private:
  std::vector<std::string> words_;
};

}  // namespace words
