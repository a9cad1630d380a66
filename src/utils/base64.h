#pragma once

// Base64 in the standard alphabet with "=" padding and no line breaks
// (RFC 4648, section 4), on OpenSSL's block encoder.

#include <cstddef>
#include <string>
#include <string_view>

namespace torvik::utils {

// The Base64 text of `data`.
std::string base64_encode(std::string_view data);

// Appends the Base64 text of `data` to `out`, writing it in place (no
// intermediate copy): for large payloads built into one reserved string.
void base64_encode_append(std::string_view data, std::string& out);

// The length of the Base64 text of `size` bytes.
constexpr std::size_t base64_encoded_size(std::size_t size) { return (size + 2) / 3 * 4; }

}  // namespace torvik::utils
