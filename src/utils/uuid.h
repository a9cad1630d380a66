#pragma once

#include <span>
#include <string>

namespace torvik::utils {

// Fills `out` from the kernel's CSPRNG (getrandom), which needs no library to
// be loaded. Thread-safe.
void fill_secure_random(std::span<unsigned char> out);

// A random version-4 UUID from the kernel's CSPRNG, lower-case hexadecimal
// with hyphens ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"). Thread-safe.
std::string random_uuid_v4();

}  // namespace torvik::utils
