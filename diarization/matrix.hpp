// Dense row-major single-precision arrays of the diarizer. A (1, n, d) array of the model is a
// Matrix of n rows of d values (the batch of 1 is implicit); an (n, 4) probability array is one
// of n rows of 4. Plain values, owned by whoever holds them.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace diar_rs {

struct Matrix {
  size_t rows = 0;
  size_t cols = 0;
  std::vector<float> data;

  Matrix() = default;
  Matrix(size_t r, size_t c) : rows(r), cols(c), data(r * c, 0.0f) {}
  Matrix(size_t r, size_t c, std::vector<float> values)
      : rows(r), cols(c), data(std::move(values)) {}

  float& at(size_t r, size_t c) { return data[r * cols + c]; }
  float at(size_t r, size_t c) const { return data[r * cols + c]; }
  std::span<float> row(size_t r) { return {data.data() + r * cols, cols}; }
  std::span<const float> row(size_t r) const { return {data.data() + r * cols, cols}; }
  // Rows [from, to) as a new array.
  Matrix slice(size_t from, size_t to) const {
    return Matrix(to - from, cols,
                  std::vector<float>(data.begin() + static_cast<std::ptrdiff_t>(from * cols),
                                     data.begin() + static_cast<std::ptrdiff_t>(to * cols)));
  }
  bool operator==(const Matrix&) const = default;
};

}  // namespace diar_rs
