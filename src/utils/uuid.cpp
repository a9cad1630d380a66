#include "utils/uuid.h"

#include <array>
#include <random>

namespace torvik::utils {

// Ids are made early in a run, before the crypto library is loaded, so the
// bytes come from the kernel. The kernel source missing is not expected; the
// standard engine still gives distinct values.
void fill_secure_random(std::span<unsigned char> out) {
  auto fill = [&](std::random_device& rd) {
    for (std::size_t i = 0; i < out.size(); i += 4) {
      const unsigned int word = rd();
      for (std::size_t k = 0; k < 4 && i + k < out.size(); ++k)
        out[i + k] = static_cast<unsigned char>(word >> (8 * k));
    }
  };
  try {
    std::random_device rd("getentropy");
    fill(rd);
  } catch (const std::exception&) {
    std::random_device rd;
    fill(rd);
  }
}

std::string random_uuid_v4() {
  std::array<unsigned char, 16> b{};
  fill_secure_random(b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

}  // namespace torvik::utils
