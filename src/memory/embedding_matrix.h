#pragma once

// Stored embedding vectors of one length, held in memory in the layout the
// scoring kernel reads fastest: rows in blocks of kLanes, each block storing
// component 0 of its kLanes rows, then component 1, and so on. The kernel
// scores a whole block at once, one row per lane, each lane summing its
// products in index order with a separate multiply and add, so every score is
// bit-identical to the plain in-order 32-bit sum of that row.
//
// Not thread-safe for writing; const members may be used from any number of
// threads at once.

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace torvik::memory {

class InterleavedMatrix {
 public:
  // Rows scored together by one call of score_block.
  static constexpr std::size_t kLanes = 16;

  InterleavedMatrix() = default;
  explicit InterleavedMatrix(std::size_t dim) : dim_(dim) {}

  // Drops every row and sets the length of the next ones; the storage is
  // kept for them.
  void clear(std::size_t dim) {
    dim_ = dim;
    rows_ = 0;
    data_.clear();
  }

  // Makes room for `rows` rows without growing again.
  void reserve(std::size_t rows);

  // Appends a row stored as dim() little-endian 32-bit floats (the stored
  // form of an embedding); `blob` must be exactly 4 × dim() bytes long.
  void append_blob(std::span<const std::byte> blob);

  // Appends a row of zeros (a place kept for a row without a usable vector).
  void append_zeros();

  // Replaces row `row` (< rows()) with `blob`, as append_blob stores it.
  void set_blob(std::size_t row, std::span<const std::byte> blob);

  std::size_t dim() const { return dim_; }
  std::size_t rows() const { return rows_; }
  std::size_t blocks() const { return (rows_ + kLanes - 1) / kLanes; }

  // The scores of rows block × kLanes … block × kLanes + kLanes - 1 against
  // `query` (dim() components): for each row the sum over i of row[i] ×
  // query[i] in 32-bit arithmetic, in index order. Lanes past the last row
  // score 0.
  std::array<float, kLanes> score_block(std::size_t block, std::span<const float> query) const;

 private:
  std::size_t dim_ = 0;
  std::size_t rows_ = 0;
  std::vector<float> data_;  // blocks() × dim_ × kLanes components
};

}  // namespace torvik::memory
