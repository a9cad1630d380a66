// Compiled with -ffp-contract=off: a fused multiply-add would round once
// where the plain sum rounds twice and so change scores in their last bits.

#include "memory/embedding_matrix.h"

#include <bit>
#include <cstring>

#include "memory/memory_store.h"

namespace torvik::memory {
namespace {

// kLanes floats handled as one value; the compiler maps each operation onto
// as many SIMD registers as the target has lanes for, lane by lane.
using LaneVector = float __attribute__((vector_size(InterleavedMatrix::kLanes * sizeof(float))));

}  // namespace

void InterleavedMatrix::reserve(std::size_t rows) {
  data_.reserve(((rows + kLanes - 1) / kLanes) * kLanes * dim_);
}

void InterleavedMatrix::append_zeros() {
  if (rows_ % kLanes == 0) data_.resize(data_.size() + kLanes * dim_, 0.0f);
  ++rows_;
}

void InterleavedMatrix::append_blob(std::span<const std::byte> blob) {
  append_zeros();
  set_blob(rows_ - 1, blob);
}

void InterleavedMatrix::set_blob(std::size_t row, std::span<const std::byte> blob) {
  float* base = data_.data() + (row / kLanes) * kLanes * dim_ + row % kLanes;
  if constexpr (std::endian::native == std::endian::little) {
    // The stored form is the machine's own: each component is copied as it is.
    const std::byte* p = blob.data();
    for (std::size_t i = 0; i < dim_; ++i) std::memcpy(base + i * kLanes, p + 4 * i, 4);
  } else {
    for (std::size_t i = 0; i < dim_; ++i) base[i * kLanes] = embedding_blob_component(blob, i);
  }
}

// Built for AVX-512, AVX2 and the baseline; the best the processor has is
// chosen when the program starts. Wider registers take a block's 16 lanes in
// one or two operations instead of four, with the same sums.
__attribute__((target_clones("avx512f", "avx2", "default"))) std::array<float, InterleavedMatrix::kLanes>
InterleavedMatrix::score_block(std::size_t block, std::span<const float> query) const {
  const float* p = data_.data() + block * kLanes * dim_;
  LaneVector sum = {};
  for (std::size_t i = 0; i < dim_; ++i) {
    LaneVector row_components;
    std::memcpy(&row_components, p + i * kLanes, sizeof row_components);
    const LaneVector products = row_components * query[i];
    sum = sum + products;
  }
  std::array<float, kLanes> out;
  std::memcpy(out.data(), &sum, sizeof sum);
  return out;
}

}  // namespace torvik::memory
