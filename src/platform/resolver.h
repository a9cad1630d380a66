#pragma once

// Host name resolution: the addresses a name stands for, as the system's
// resolver (hosts file, DNS) gives them. Blocking; thread-safe.

#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace torvik::platform {

// The numeric addresses `host` resolves to for a TCP connection, in the
// resolver's order and without repeats: IPv4 addresses dotted ("127.0.0.1"),
// IPv6 addresses in their compressed text form ("::1"). A numeric address is
// given back as itself without a lookup. Fails when the name does not
// resolve (the message says why) or resolves to no address.
Result<std::vector<std::string>> resolve_host(std::string_view host);

}  // namespace torvik::platform
