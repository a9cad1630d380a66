#pragma once

#include <string>

namespace torvik::utils {

// A random version-4 UUID from the kernel's CSPRNG, lower-case hexadecimal
// with hyphens ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"). Thread-safe.
std::string random_uuid_v4();

}  // namespace torvik::utils
