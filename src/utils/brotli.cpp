#include "utils/brotli.h"

#include <brotli/decode.h>

#include <memory>

namespace torvik {

namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

Result<std::string> brotli_decompress(std::string_view compressed, std::size_t expected_size) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return fail(ErrorCode::Other, "Brotli decoder could not be created");

  std::string out;
  out.resize(expected_size != 0 ? expected_size : compressed.size() * 4 + 64);
  std::size_t written = 0;
  auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  std::size_t avail_in = compressed.size();
  for (;;) {
    if (written == out.size()) out.resize(out.size() * 2 + 64);
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + written;
    std::size_t avail_out = out.size() - written;
    const std::size_t before = avail_out;
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    written += before - avail_out;
    if (r == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      return fail(ErrorCode::InvalidArgument, "Brotli stream is truncated");
    }
    return failf(ErrorCode::InvalidArgument, "Brotli stream is corrupt: {}",
                 BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
  }
  if (avail_in != 0) return fail(ErrorCode::InvalidArgument, "Brotli stream has trailing data");
  if (expected_size != 0 && written != expected_size) {
    return failf(ErrorCode::InvalidArgument, "Brotli stream decoded to {} bytes, expected {}", written,
                 expected_size);
  }
  out.resize(written);
  return out;
}

}  // namespace torvik
