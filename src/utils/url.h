#pragma once

// Absolute URLs split into their components by libcurl's URL parser. What
// the components are then checked against and how a URL is written back is
// the caller's own. Pure functions; thread-safe.

#include <cstddef>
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

// Where the parts of a URL that decide its host lie in its text, found as
// the URL Standard's parser finds them. Tabs and line breaks, which that
// parser removes before it starts, are passed over; so are C0 controls and
// blanks before the scheme.
struct UrlShape {
  std::string scheme;           // lower-case
  std::size_t authority_begin;  // byte offsets into the text
  std::size_t authority_end;    // at the end or at the character that ends it
  bool has_authority;           // false: `authority_begin` is where the rest starts
  bool special;                 // a special scheme other than file
};

// Whether `scheme` (lower-case) is one of the URL Standard's special schemes:
// http, https, ftp, ws, wss, file.
bool is_special_scheme(std::string_view scheme);

// The shape of `text`, or nullopt when it does not start with a scheme. A
// special scheme other than file skips whatever mix of "/" and "\" follows
// it, and its authority ends at the first "/", "\", "?" or "#": a backslash
// is a path separator there. Other schemes have an authority only after
// "//", ending at "/", "?" or "#".
std::optional<UrlShape> url_shape(std::string_view text);

// `url` with the user name and password (everything up to the last "@" of
// the authority) removed, for logs and for what the user and the model are
// shown. The authority is found as the web tools' URL check finds it (url_shape), in raw text too
// ("https:/user:pw@host/", "https://\user:pw@host/"); the rest of the text
// is kept as written. Text that does not start with a scheme, or has no
// authority, is returned unchanged.
std::string strip_user_info(std::string_view url);

// `url` without user information, query and fragment: what log lines above
// trace show of a URL that may carry credentials or tokens in those parts.
std::string url_for_log(std::string_view url);

}  // namespace torvik::url
