#pragma once

// Brotli decoding for data compressed at build time (the embedded front-end
// assets). Encoding happens only in the build-time asset generator.

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace torvik {

// Decodes one complete Brotli stream. `expected_size`, when not zero, is the
// size the caller knows the output has; a stream that decodes to another size
// fails. Fails with InvalidArgument on a corrupt or truncated stream.
Result<std::string> brotli_decompress(std::string_view compressed, std::size_t expected_size = 0);

}  // namespace torvik
