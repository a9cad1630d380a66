#include "utils/hash.h"

#include <array>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "platform/file_handle.h"

namespace torvik::utils {

namespace {

std::string to_hex(const unsigned char* digest, unsigned int length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) return {};
  return to_hex(digest.data(), length);
}

std::uint64_t siphash13_zero_key(std::string_view data) {
  struct FreeMac {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
  };
  struct FreeCtx {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MAC, FreeMac> mac{EVP_MAC_fetch(nullptr, "SIPHASH", nullptr)};
  if (!mac) return 0;
  std::unique_ptr<EVP_MAC_CTX, FreeCtx> ctx{EVP_MAC_CTX_new(mac.get())};
  if (!ctx) return 0;
  std::array<unsigned char, 16> key{};
  unsigned int c_rounds = 1;
  unsigned int d_rounds = 3;
  std::size_t size = 8;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) return 0;
  if (EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return 0;
  std::array<unsigned char, 8> out{};
  std::size_t written = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) != 1 || written != 8) return 0;
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | out[static_cast<std::size_t>(i)];
  return value;
}

struct Sha256::State {
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};

  void restart() {
    if (ctx) EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) { state_->restart(); }
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&& other) noexcept = default;
Sha256& Sha256::operator=(Sha256&& other) noexcept = default;

void Sha256::update(std::string_view data) {
  if (!state_) {
    state_ = std::make_unique<State>();
    state_->restart();
  }
  if (state_->ctx && !data.empty()) EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size());
}

std::string Sha256::finish_hex() {
  if (!state_) {
    state_ = std::make_unique<State>();
    state_->restart();
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  std::string out;
  if (state_->ctx && EVP_DigestFinal_ex(state_->ctx.get(), digest.data(), &length) == 1) {
    out = to_hex(digest.data(), length);
  }
  state_->restart();
  return out;
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  JUVO_ASSIGN_OR_RETURN(auto file, platform::File::open_read(path));
  Sha256 hasher;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    JUVO_ASSIGN_OR_RETURN(std::size_t n, file.read(buffer.data(), buffer.size()));
    if (n == 0) break;
    hasher.update(std::string_view(buffer.data(), n));
  }
  return hasher.finish_hex();
}

}  // namespace torvik::utils
