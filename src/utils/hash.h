#pragma once

// Cryptographic digests and the Base64 encoding (OpenSSL). Pure functions;
// thread-safe.

#include <string>
#include <string_view>

namespace torvik::utils {

// The SHA-256 digest of `data` as 64 lower-case hexadecimal digits ("" only
// if the digest itself fails, which OpenSSL does not do for SHA-256).
std::string sha256_hex(std::string_view data);

// `data` in standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64_encode(std::string_view data);

}  // namespace torvik::utils
