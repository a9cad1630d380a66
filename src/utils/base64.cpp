#include "utils/base64.h"

#include <algorithm>

#include <openssl/evp.h>

#include "platform/memory_advice.h"

namespace torvik::utils {

namespace {

// Input bytes per call of EVP_EncodeBlock: a multiple of 3, so that only the
// last block carries padding, and small enough to stay in the cache.
constexpr std::size_t kBlockBytes = 3 * 16384;

}  // namespace

void base64_encode_append(std::string_view data, std::string& out) {
  const std::size_t start = out.size();
  const std::size_t encoded = base64_encoded_size(data.size());
  // One byte more than the text: EVP_EncodeBlock ends each call with a NUL.
  out.resize_and_overwrite(start + encoded + 1, [&](char* buf, std::size_t) {
    platform::advise_huge_pages(buf, start + encoded + 1);
    auto* dst = reinterpret_cast<unsigned char*>(buf + start);
    const auto* src = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t left = data.size();
    while (left > 0) {
      const std::size_t n = std::min(left, kBlockBytes);
      dst += EVP_EncodeBlock(dst, src, static_cast<int>(n));
      src += n;
      left -= n;
    }
    return start + encoded;
  });
}

std::string base64_encode(std::string_view data) {
  std::string out;
  base64_encode_append(data, out);
  return out;
}

}  // namespace torvik::utils
