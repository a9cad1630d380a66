#pragma once

// Cryptographic digests (OpenSSL). Thread-safe.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace torvik::utils {

// The SHA-256 digest of `data` as 64 lower-case hexadecimal digits ("" only
// if the digest itself fails, which OpenSSL does not do for SHA-256).
std::string sha256_hex(std::string_view data);

// SipHash-1-3 of `data` under the all-zero 128-bit key, as a 64-bit value
// (little-endian output read as an integer); 0 only if OpenSSL fails.
std::uint64_t siphash13_zero_key(std::string_view data);

// A SHA-256 digest computed piece by piece, for data that does not fit in
// memory at once. Move-only; one thread at a time.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Adds the next piece of the data.
  void update(std::string_view data);

  // The digest of everything added so far, as sha256_hex writes it. Ends the
  // computation: afterwards the object starts over with no data.
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The SHA-256 digest of the file at `path`, read in pieces of 1 MiB (the
// file is never held whole). Fails with the OS's error when it cannot be
// opened or read.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

}  // namespace torvik::utils
