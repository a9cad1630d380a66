#include "utils/uuid.h"

#include <array>
#include <random>

namespace torvik::utils {

namespace {

// Fills `b` from the kernel's CSPRNG (getrandom), which needs no library to
// be loaded: ids are made early in a run, before the crypto library is. The
// kernel source missing is not expected; the standard engine still gives
// distinct ids.
void fill_random(std::array<unsigned char, 16>& b) {
  auto fill = [&](std::random_device& rd) {
    for (std::size_t i = 0; i < b.size(); i += 4) {
      unsigned int word = rd();
      for (std::size_t k = 0; k < 4; ++k) b[i + k] = static_cast<unsigned char>(word >> (8 * k));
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

}  // namespace

std::string random_uuid_v4() {
  std::array<unsigned char, 16> b{};
  fill_random(b);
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
