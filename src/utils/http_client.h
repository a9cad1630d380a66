#pragma once

// The one HTTP(S) client of the program, on libcurl. Each call performs one
// request on its own easy handle driven by a curl multi loop that waits at
// most 50 ms per poll and tests the caller's abort check between waits, so a
// stalled server never keeps an aborted caller waiting. Certificate and host
// name checks are always on; a pin adds a check of the server key. Proxies
// come from the process environment map (http_proxy, https_proxy, all_proxy,
// no_proxy and their upper-case forms; the lower-case form wins), never from
// the process environment itself; this module decides per hop whether the
// proxy is used (proxy_for_url), libcurl does not second-guess it. Only http and https URLs are fetched.
// Redirects are followed hop by hop by this module: 303 (and 301/302 after
// POST) continue with GET and no body, 307/308 repeat the request, and the
// Authorization and Cookie headers are not sent to another origin (scheme,
// host, port). Nothing is pooled between calls. Error descriptions never
// hold header values. Thread-safe: calls on different threads are independent.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/result.h"

namespace torvik::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;  // sent in this order
  std::string body;

  // Limit for the whole exchange (connect, send, wait, read); zero: none.
  std::chrono::milliseconds timeout{0};
  // Limit for establishing the connection; zero: libcurl's default.
  std::chrono::milliseconds connect_timeout{0};

  bool follow_redirects = false;
  long max_redirects = 10;  // redirects followed at most; negative: no limit

  // Base64 SHA-256 of the server's SubjectPublicKeyInfo ("sha256//" prefix
  // optional); when set, an https server whose key differs is refused (the
  // certificate must still verify) and a redirect from https to a plain
  // http URL is refused. A blank value counts as no pin.
  std::optional<std::string> spki_sha256;
  // Extra CA bundle (PEM file) trusted for this request; tests only. It takes
  // the place of libcurl's default CA file; the system CA directory stays in
  // use where libcurl has one (Debian: /etc/ssl/certs).
  std::optional<std::string> ca_file;

  // Polled at least every 50 ms while the request runs; returning true ends
  // the request with ErrorKind::Aborted.
  std::function<bool()> abort_check;

  // When set, body bytes are handed here as they arrive instead of being
  // collected in Response::body; returning false ends the request with
  // ErrorKind::Aborted. Called only for the final response of a redirect
  // chain, after its status and headers are known (see on_head).
  std::function<bool(std::string_view chunk)> on_body;
  // When set, called once with the final status and headers before any body
  // chunk; returning false ends the request with ErrorKind::Aborted.
  std::function<bool(int status, const Headers& headers)> on_head;

  // When set, called with the numeric IP address of every connection the
  // request is about to open (each redirect hop included), before it is
  // opened; returning false refuses that connection, ending the request with
  // ErrorKind::Refused. IPv4-mapped IPv6 addresses are given in IPv4 form.
  // Through a proxy, the address checked is the proxy's.
  std::function<bool(const std::string& ip)> allow_connect;

  // When set, called with the absolute URL of each redirect the request is
  // about to follow, after the checks of this module passed and before
  // anything of that hop is resolved, connected to or sent; returning false
  // ends the request with ErrorKind::Refused. (Callers that check a hop's
  // target through a proxy, where allow_connect sees only the proxy, use
  // this together with proxy_for_url.)
  std::function<bool(const std::string& url)> allow_redirect;
};

struct Response {
  int status = 0;
  Headers headers;   // of the final response, in received order
  std::string body;  // empty when Request::on_body was set
  std::string effective_url;
  std::string primary_ip;  // address of the last connection
};

enum class ErrorKind {
  Timeout,  // the time limit ran out
  Connect,  // could not resolve or connect
  Tls,      // handshake, certificate, host-name or pin failure
  Aborted,  // abort_check, on_body or on_head asked to stop
  Refused,  // allow_connect refused a connection
  Other,    // anything else (protocol, too many redirects, ...)
};

struct HttpError {
  ErrorKind kind;
  std::string description;  // libcurl's text with detail; never holds header values
  // True when the redirect itself could not be followed: an unusable
  // Location, too many hops, an unsupported target, a pinned https request
  // sent to http, or allow_redirect's refusal.
  bool in_redirect = false;

  // The same failure as an Error of kind error_code(kind), with the
  // description (or `message`, a caller's own text for it) as its message.
  Error to_error() const;
  Error to_error(std::string message) const;
};

// The Error kind of a failure kind: Timeout -> Timeout, Aborted -> Aborted,
// Connect -> Unavailable, Refused and Tls -> Refused (a rule of ours, an
// address check or the certificate and pin checks, turned the peer away),
// Other -> Io.
ErrorCode error_code(ErrorKind kind);

using HttpResult = std::expected<Response, HttpError>;

// Performs one request and blocks until it ends.
HttpResult perform(const Request& request);

// Starts loading and setting up the HTTP library (and what it pulls in) on a
// thread of its own, so that a run about to make its first request can do
// other work meanwhile; perform waits for it, as does the program's end.
// Only the first call does anything. A thread cannot start while a library
// is being loaded: call it once the run's other threads have started.
void prepare_in_background();

// Waits for the preparation prepare_in_background started, if any, and keeps
// a later call from starting one. Call it on the main thread before the
// program ends.
void finish_background_preparation();

// The proxy a request for `url` goes through, exactly as perform chooses
// it: from the environment map, the scheme's variable (https_proxy for https,
// http_proxy for http; the lower-case form first), else all_proxy; nullopt
// when none is set, when `url` cannot be parsed or when no_proxy names its
// host. no_proxy entries are separated by commas or blanks: "*" alone names
// every host; a host name names itself and its subdomains (letter case and a
// leading or trailing full stop ignored); an IP address, optionally with a
// "/bits" prefix length, names the addresses of its family in that range
// (host names are not looked up for this).
std::optional<std::string> proxy_for_url(const std::string& url);

// Case-insensitive header lookup in a header list (first match).
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

// Standard reason phrase for a status ("Not Found"), or "" when it has none.
std::string_view reason_phrase(int status);

}  // namespace torvik::http
