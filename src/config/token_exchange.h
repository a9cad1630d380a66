#pragma once

// Exchange of a gateway registration token for a usage token: one blocking
// POST <base_url>/token/exchange. Certificate and host-name checks stay on;
// a configured pin adds a check of the server key. Thread-safe; each call
// uses its own transfer.

#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace torvik::config {

// True for the textual form of a UUID: five groups of 8, 4, 4, 4 and 12 ASCII
// hexadecimal digits (either case) separated by '-'.
bool is_uuid(std::string_view text);

// "xx-" (two lower-case ASCII letters and '-') followed by a UUID.
bool is_uuid_registration_token(std::string_view key);

// "xxxx-" (four lower-case ASCII letters and '-') and a ':' anywhere.
bool is_colon_registration_token(std::string_view key);

// Either shape.
bool is_registration_token(std::string_view key);

struct ExchangeTls {
  std::optional<std::string> spki_sha256;  // the configured tls_spki_sha256
  std::optional<std::string> ca_file;      // extra trusted CA (tests only)
};

// Sends {"registration_token": token} and returns the reply's `token`.
// Fails with "网关URL未设置" for an empty base_url (InvalidArgument), with the
// HTTP client's error (Timeout, Unavailable for no connection, Refused,
// Aborted, Protocol), with "注册token兑换失败 (状态码: {status}): {body}" for a
// status outside 200-299 (PermissionDenied for 401 and 403, InvalidArgument
// for other 4xx, Unavailable otherwise), and with Protocol on a body without
// a string `token` or with an empty one. Time limit 30 s. No key or
// Authorization header is sent.
Result<std::string> exchange_registration_token(std::string_view registration_token,
                                                std::string_view base_url, const ExchangeTls& tls = {});

// The entry the loader calls; blocks the calling thread (there is no async
// runtime to hand over to).
Result<std::string> exchange_registration_token_blocking(std::string_view registration_token,
                                                         std::string_view base_url,
                                                         const ExchangeTls& tls = {});

}  // namespace torvik::config
