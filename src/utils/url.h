#pragma once

// Absolute URLs split into their components by libcurl's URL parser. What
// the components are then checked against and how a URL is written back is
// the caller's own. Pure functions; thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace torvik::url {

// The components of a parsed URL as the parser gives them, nothing
// percent-decoded; a component the URL does not have is nullopt.
struct UrlParts {
  std::string scheme;  // lower-case
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> host;      // an IPv6 address in brackets, without its zone
  std::optional<std::string> zone_id;   // "eth0" of "[fe80::1%eth0]"
  std::optional<std::string> port;      // decimal, as written; nullopt when none is written
  std::optional<std::string> path;      // starts with "/"
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"; nullopt when empty
};

struct ParseOptions {
  // Keep "." and ".." path segments as written instead of resolving them.
  bool path_as_is = false;
};

// Parses an absolute URL of any scheme (a scheme the parser does not know is
// read with the generic host-based syntax). The error message is the
// parser's reason ("Bad scheme", "Bad hostname", "Port number was not a
// decimal number between 0 and 65535", ...); text holding a NUL byte is
// refused as malformed.
Result<UrlParts> parse(std::string_view text, ParseOptions options = {});

}  // namespace torvik::url
