#include "utils/http_client.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/x509v3.h>

#include "platform/environment.h"
#include "utils/text.h"

namespace torvik::http {
namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- owners

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using EasyPtr = std::unique_ptr<CURL, EasyFree>;
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;
using UrlPtr = std::unique_ptr<CURLU, UrlFree>;

// One easy handle attached to its own multi handle; detaches and frees both.
class MultiRun {
 public:
  explicit MultiRun(CURL* easy) : easy_(easy), multi_(curl_multi_init()) {
    if (multi_ && curl_multi_add_handle(multi_, easy_) == CURLM_OK) added_ = true;
  }
  ~MultiRun() {
    if (added_) curl_multi_remove_handle(multi_, easy_);
    if (multi_) curl_multi_cleanup(multi_);
  }
  MultiRun(const MultiRun&) = delete;
  MultiRun& operator=(const MultiRun&) = delete;

  bool ok() const { return added_; }
  CURLM* get() const { return multi_; }

 private:
  CURL* easy_;
  CURLM* multi_;
  bool added_ = false;
};

// ---------------------------------------------------------------- helpers

CURLcode global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

// RFC 9110 token characters (methods and header names).
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool is_header_value(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::unexpected<HttpError> failure(ErrorKind kind, std::string description) {
  return std::unexpected(HttpError{kind, std::move(description)});
}

// A failure of following a redirect (see HttpError::in_redirect).
std::unexpected<HttpError> redirect_failure(ErrorKind kind, std::string description) {
  return std::unexpected(HttpError{kind, std::move(description), true});
}

// Scheme, host and port of an absolute URL (scheme and host lower-cased);
// nullopt when it cannot be parsed.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
  UrlPtr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(u.get(), which, &value, flags) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host) return std::nullopt;
  Origin o{*scheme, *host, port.value_or("")};
  o.scheme = text::ascii_lower(o.scheme);
  o.host = text::ascii_lower(o.host);
  return o;
}

std::optional<std::string> first_env(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (auto v = platform::env::get_non_empty(name)) return v;
  }
  return std::nullopt;
}

// The proxy for a URL of `scheme` from the environment map, chosen as curl
// chooses from the process environment.
std::optional<std::string> proxy_for_scheme(const std::string& scheme) {
  std::optional<std::string> proxy;
  if (scheme == "https") {
    proxy = first_env({"https_proxy", "HTTPS_PROXY"});
  } else if (scheme == "http") {
    proxy = first_env({"http_proxy", "HTTP_PROXY"});
  }
  if (!proxy) proxy = first_env({"all_proxy", "ALL_PROXY"});
  return proxy;
}

// True for four dot-separated runs of one to three decimal digits (OpenSSL's
// reader below would accept text after them).
bool is_dotted_quad(std::string_view text) {
  int parts = 0;
  std::size_t digits = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      if (++digits > 3) return false;
    } else if (c == '.' && digits > 0) {
      ++parts;
      digits = 0;
    } else {
      return false;
    }
  }
  return parts == 3 && digits > 0;
}

// The bytes of an IPv4 (dotted quad) or IPv6 address literal (4 or 16 of
// them); empty when `text` is not one.
std::vector<unsigned char> address_bytes(const std::string& text) {
  std::vector<unsigned char> out;
  if (text.find(':') == std::string::npos && !is_dotted_quad(text)) return out;
  ASN1_OCTET_STRING* raw = a2i_IPADDRESS(text.c_str());
  if (!raw) return out;
  const unsigned char* data = ASN1_STRING_get0_data(raw);
  out.assign(data, data + ASN1_STRING_length(raw));
  ASN1_OCTET_STRING_free(raw);
  return out;
}

// True when the no_proxy entry `entry` names `address` ("a.b.c.d" or
// "a.b.c.d/bits", the same for IPv6; a prefix length of 0 or none compares
// the whole address).
bool no_proxy_address_matches(const std::vector<unsigned char>& address, std::string_view entry) {
  std::size_t bits = address.size() * 8;
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    std::string_view digits = entry.substr(slash + 1);
    entry = entry.substr(0, slash);
    if (digits.empty() || digits.size() > 3) return false;
    std::size_t n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    if (n > bits) return false;
    if (n != 0) bits = n;
  }
  auto range = address_bytes(std::string(entry));
  if (range.size() != address.size()) return false;
  for (std::size_t i = 0; i < bits; ++i) {
    unsigned mask = 0x80u >> (i % 8);
    if ((address[i / 8] & mask) != (range[i / 8] & mask)) return false;
  }
  return true;
}

// True when no_proxy list `list` names `host` (a URL host, IPv6 in brackets).
bool no_proxy_matches(std::string_view host, std::string_view list) {
  if (text::trim_http_space(list) == "*") return true;
  std::vector<unsigned char> address;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    address = address_bytes(std::string(host.substr(1, host.size() - 2)));
    if (address.empty()) return false;
  } else if (host.find(':') == std::string_view::npos) {
    address = address_bytes(std::string(host));
  }
  if (address.empty() && !host.empty() && host.back() == '.') host.remove_suffix(1);
  std::size_t at = 0;
  while (at < list.size()) {
    std::size_t end = list.find_first_of(", \t", at);
    if (end == std::string_view::npos) end = list.size();
    std::string_view entry = list.substr(at, end - at);
    at = end + 1;
    if (entry.empty()) continue;
    if (!address.empty()) {
      if (no_proxy_address_matches(address, entry)) return true;
      continue;
    }
    if (entry.back() == '.') entry.remove_suffix(1);
    if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    if (entry.empty() || entry.size() > host.size()) continue;
    std::string_view tail = host.substr(host.size() - entry.size());
    if (text::equals_ignore_ascii_case(tail, entry) &&
        (tail.size() == host.size() || host[host.size() - entry.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

// A blank pin counts as none: configuration files carry the key as an empty
// text when no pin is wanted.
bool has_pin(const Request& request) {
  return request.spki_sha256 && !text::trim_http_space(*request.spki_sha256).empty();
}

// "sha256//<base64>" from a pin given with or without the prefix.
std::string pin_option(std::string_view pin) {
  pin = text::trim_http_space(pin);
  constexpr std::string_view kPrefix = "sha256//";
  if (text::starts_with_ignore_ascii_case(pin, kPrefix)) {
    pin.remove_prefix(kPrefix.size());
  }
  return std::string(kPrefix) + std::string(pin);
}

// Text form of the address curl is about to connect to. The offsets are
// those of sockaddr_in (address at 4) and sockaddr_in6 (address at 8), the
// same on every BSD-sockets system. IPv4-mapped IPv6 addresses are given in
// their IPv4 form so that address checks see what they know.
std::optional<std::string> numeric_address(const curl_sockaddr* sa) {
  const auto* raw = reinterpret_cast<const unsigned char*>(&sa->addr);
  auto dotted = [](const unsigned char* b) { return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]); };
  if (sa->family == AF_INET && sa->addrlen >= 8) return dotted(raw + 4);
  if (sa->family == AF_INET6 && sa->addrlen >= 24) {
    const unsigned char* a = raw + 8;
    static constexpr std::array<unsigned char, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a, kMapped.data(), kMapped.size()) == 0) return dotted(a + 12);
    BIO_ADDR* addr = BIO_ADDR_new();
    if (!addr) return std::nullopt;
    std::optional<std::string> out;
    if (BIO_ADDR_rawmake(addr, AF_INET6, a, 16, 0) == 1) {
      if (char* text = BIO_ADDR_hostname_string(addr, 1)) {
        out = text;
        OPENSSL_free(text);
      }
    }
    BIO_ADDR_free(addr);
    return out;
  }
  return std::nullopt;
}

bool is_followed_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return ErrorKind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return ErrorKind::Tls;
    case CURLE_ABORTED_BY_CALLBACK:
      return ErrorKind::Aborted;
    default:
      return ErrorKind::Other;
  }
}

// ---------------------------------------------------------------- one hop

// What one request of a redirect chain sends.
struct Hop {
  std::string url;
  std::string method;
  std::string body;
  Headers headers;
};

// State shared with curl's callbacks during one hop. Callbacks never let an
// exception cross libcurl: it is kept and rethrown once the hop is cleaned up.
struct HopState {
  const Request* request = nullptr;

  int status = 0;
  Headers headers;
  bool head_done = false;    // the final header block of this hop has been read
  bool redirecting = false;  // this response is followed: its body is discarded
  std::string body;

  bool stopped_by_caller = false;  // on_head or on_body asked to stop
  std::optional<std::string> refused_address;
  std::exception_ptr exception;
};

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<HopState*>(user);
  const size_t n = size * count;
  if (st->head_done) return n;  // trailers after the body are not part of the head
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {  // status line: a new header block begins
    st->status = 0;
    st->headers.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      int code = 0;
      for (char c : line.substr(sp + 1, 3)) {
        if (c < '0' || c > '9') {
          code = 0;
          break;
        }
        code = code * 10 + (c - '0');
      }
      st->status = code;
    }
    return n;
  }
  if (line.empty()) {                // end of a header block
    if (st->status < 200) return n;  // an interim (1xx) answer; the real one follows
    st->head_done = true;
    const Request& req = *st->request;
    st->redirecting = req.follow_redirects && is_followed_status(st->status) &&
                      find_header(st->headers, "Location").has_value();
    if (!st->redirecting && req.on_head) {
      try {
        if (!req.on_head(st->status, st->headers)) {
          st->stopped_by_caller = true;
          return 0;
        }
      } catch (...) {
        st->exception = std::current_exception();
        return 0;
      }
    }
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !st->headers.empty()) {
    auto more = text::trim_http_space(line);  // obsolete line folding
    if (!more.empty()) {
      st->headers.back().second += ' ';
      st->headers.back().second += more;
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  st->headers.emplace_back(std::string(text::trim_http_space(line.substr(0, colon))),
                           std::string(text::trim_http_space(line.substr(colon + 1))));
  return n;
}

size_t on_body_data(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<HopState*>(user);
  const size_t n = size * count;
  if (st->redirecting || n == 0) return n;
  const Request& req = *st->request;
  if (!req.on_body) {
    st->body.append(data, n);
    return n;
  }
  try {
    if (!req.on_body(std::string_view(data, n))) {
      st->stopped_by_caller = true;
      return CURL_WRITEFUNC_ERROR;
    }
  } catch (...) {
    st->exception = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* st = static_cast<HopState*>(user);
  auto ip = numeric_address(address);
  bool allowed = false;
  if (ip) {
    try {
      allowed = st->request->allow_connect(*ip);
    } catch (...) {
      st->exception = std::current_exception();
      return CURL_SOCKET_BAD;
    }
  }
  if (!allowed) {
    st->refused_address = ip.value_or("unknown address");
    return CURL_SOCKET_BAD;
  }
  int fd = BIO_socket(address->family, address->socktype, address->protocol, 0);
  if (fd < 0) return CURL_SOCKET_BAD;
  return static_cast<curl_socket_t>(fd);
}

// Outcome of one hop whose transfer ended without a caller-visible error.
struct HopDone {
  Response response;
  std::optional<std::string> redirect_url;  // set when the response is followed
};

using HopResult = std::expected<HopDone, HttpError>;

template <class T>
bool set(CURL* h, CURLoption opt, T value) {
  return curl_easy_setopt(h, opt, value) == CURLE_OK;
}

std::string info_string(CURL* h, CURLINFO what) {
  char* value = nullptr;
  if (curl_easy_getinfo(h, what, &value) != CURLE_OK || !value) return {};
  return value;
}

// Performs one request of the chain, ending by `deadline` when set.
HopResult run_hop(const Request& req, const Hop& hop, std::optional<Clock::time_point> deadline) {
  EasyPtr easy(curl_easy_init());
  if (!easy) return failure(ErrorKind::Other, "cannot create an HTTP transfer");
  CURL* h = easy.get();
  HopState st;
  st.request = &req;
  char errbuf[CURL_ERROR_SIZE] = {0};

  auto origin = origin_of(hop.url);
  if (!origin) return failure(ErrorKind::Other, "malformed URL");

  bool ok = set(h, CURLOPT_ERRORBUFFER, errbuf) && set(h, CURLOPT_URL, hop.url.c_str()) &&
            set(h, CURLOPT_NOSIGNAL, 1L) && set(h, CURLOPT_PROTOCOLS_STR, "http,https") &&
            set(h, CURLOPT_FOLLOWLOCATION, 0L) && set(h, CURLOPT_SSL_VERIFYPEER, 1L) &&
            set(h, CURLOPT_SSL_VERIFYHOST, 2L) && set(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L) &&
            set(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L) && set(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) &&
            set(h, CURLOPT_HEADERFUNCTION, on_header_line) && set(h, CURLOPT_HEADERDATA, &st) &&
            set(h, CURLOPT_WRITEFUNCTION, on_body_data) && set(h, CURLOPT_WRITEDATA, &st);
  // The proxy decision is ours (proxy_for_url): an empty proxy means none,
  // and an empty no-proxy list makes libcurl use the proxy given for every
  // host. Both also stop libcurl from reading the process environment,
  // which is not where this program keeps its variables.
  std::string proxy = proxy_for_url(hop.url).value_or("");
  ok = ok && set(h, CURLOPT_PROXY, proxy.c_str()) && set(h, CURLOPT_NOPROXY, "");

  if (req.ca_file) ok = ok && set(h, CURLOPT_CAINFO, req.ca_file->c_str());
  std::string pin;
  if (has_pin(req)) {
    pin = pin_option(*req.spki_sha256);
    ok = ok && set(h, CURLOPT_PINNEDPUBLICKEY, pin.c_str());
  }
  if (req.allow_connect) {
    ok = ok && set(h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket) && set(h, CURLOPT_OPENSOCKETDATA, &st);
  }

  if (deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    if (left.count() <= 0) return failure(ErrorKind::Timeout, "time limit reached");
    ok = ok && set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }
  if (req.connect_timeout.count() > 0) {
    ok = ok && set(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  }

  if (hop.method == "HEAD") {
    ok = ok && set(h, CURLOPT_NOBODY, 1L);
  } else if (hop.method == "GET" && hop.body.empty()) {
    ok = ok && set(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (hop.method == "POST") {
      ok = ok && set(h, CURLOPT_POST, 1L);
    } else {
      ok = ok && set(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
    if (hop.method == "POST" || !hop.body.empty()) {
      ok = ok && set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size())) &&
           set(h, CURLOPT_POSTFIELDS, hop.body.data());
    }
  }

  SlistPtr header_list;
  auto append = [&](const std::string& line) {
    curl_slist* head = header_list.release();
    curl_slist* next = curl_slist_append(head, line.c_str());
    header_list.reset(next ? next : head);
    return next != nullptr;
  };
  for (const auto& [name, value] : hop.headers) {
    // "Name;" is libcurl's form for a header with an empty value.
    ok = ok && append(value.empty() ? name + ";" : name + ": " + value);
  }
  // No "Expect: 100-continue" round trip unless the caller asks for one.
  if (!find_header(hop.headers, "Expect")) ok = ok && append("Expect:");
  ok = ok && set(h, CURLOPT_HTTPHEADER, header_list.get());
  if (!ok) return failure(ErrorKind::Other, "cannot set up the HTTP transfer");

  bool aborted = false;
  CURLcode code = CURLE_OK;
  {
    MultiRun multi(h);
    if (!multi.ok()) return failure(ErrorKind::Other, "cannot start the HTTP transfer");
    int running = 1;
    CURLMcode mc = CURLM_OK;
    for (;;) {
      if (req.abort_check && req.abort_check()) {
        aborted = true;
        break;
      }
      mc = curl_multi_perform(multi.get(), &running);
      if (mc != CURLM_OK || running == 0) break;
      mc = curl_multi_poll(multi.get(), nullptr, 0, 50, nullptr);
      if (mc != CURLM_OK) break;
    }
    if (!aborted) {
      if (mc != CURLM_OK) {
        return failure(ErrorKind::Other, fmt::format("HTTP transfer failed: {}", curl_multi_strerror(mc)));
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) code = msg->data.result;
      }
    }
  }
  if (st.exception) std::rethrow_exception(st.exception);
  if (aborted) return failure(ErrorKind::Aborted, "request aborted");
  if (code != CURLE_OK) {
    if (st.stopped_by_caller) return failure(ErrorKind::Aborted, "request stopped by the receiver");
    if (st.refused_address && (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST)) {
      return failure(ErrorKind::Refused,
                     fmt::format("connection to {} refused by the address check", *st.refused_address));
    }
    if (code == CURLE_OUT_OF_MEMORY && st.status != 0 && !st.head_done) {
      // libcurl refuses a header line it will not hold (over 100 KiB) this way.
      return failure(ErrorKind::Other, "the response's header is too large (a header line over 100 KiB)");
    }
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(code);
    return failure(kind_of(code), std::move(text));
  }

  HopDone done;
  Response& r = done.response;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  r.status = st.head_done ? st.status : static_cast<int>(status);
  r.headers = std::move(st.headers);
  r.body = std::move(st.body);
  r.effective_url = info_string(h, CURLINFO_EFFECTIVE_URL);
  r.primary_ip = info_string(h, CURLINFO_PRIMARY_IP);
  if (st.redirecting) {
    std::string next = info_string(h, CURLINFO_REDIRECT_URL);
    if (next.empty()) return redirect_failure(ErrorKind::Other, "redirect with an unusable Location");
    done.redirect_url = std::move(next);
  } else if (!st.head_done && req.on_head && !req.on_head(r.status, r.headers)) {
    // A response whose head never reached the header callback in full.
    return failure(ErrorKind::Aborted, "request stopped by the receiver");
  }
  return done;
}

// The next request of a redirect chain, as browsers and libcurl make it:
// 303 turns into GET, 301 and 302 turn POST into GET, 307 and 308 repeat the
// request. Credentials (Authorization, Cookie) are not sent to another origin.
Hop next_hop(const Hop& hop, int status, std::string url) {
  Hop next;
  next.method = hop.method;
  next.body = hop.body;
  next.headers = hop.headers;
  bool to_get =
      (status == 303 && hop.method != "HEAD") || ((status == 301 || status == 302) && hop.method == "POST");
  auto drop = [&](std::string_view name) {
    std::erase_if(next.headers,
                  [&](const auto& kv) { return text::equals_ignore_ascii_case(kv.first, name); });
  };
  if (to_get) {
    next.method = "GET";
    next.body.clear();
    drop("Content-Type");
    drop("Content-Length");
  }
  if (origin_of(hop.url) != origin_of(url)) {
    drop("Authorization");
    drop("Cookie");
  }
  next.url = std::move(url);
  return next;
}

}  // namespace

namespace {

// The preparing thread, started once. It is joined before the program
// returns from main: libcurl's start-up initialises OpenSSL, which registers
// its own clean-up at exit from this thread, after the thread was made, so a
// thread joined only by a static destructor could still be initialising
// while that clean-up tore OpenSSL down.
std::jthread& preload_thread() {
  static std::jthread preload;
  return preload;
}

std::once_flag preload_once;

}  // namespace

void prepare_in_background() {
  std::call_once(preload_once, [] { preload_thread() = std::jthread([] { (void)global_init(); }); });
}

void finish_background_preparation() {
  std::call_once(preload_once, [] {});
  if (preload_thread().joinable()) preload_thread().join();
}

HttpResult perform(const Request& request) {
  if (global_init() != CURLE_OK) return failure(ErrorKind::Other, "libcurl could not be initialised");
  if (!is_token(request.method)) return failure(ErrorKind::Other, "invalid request method");
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) return failure(ErrorKind::Other, "invalid header name");
    if (!is_header_value(value)) {
      return failure(ErrorKind::Other, fmt::format("invalid value for header {}", name));
    }
  }

  std::optional<Clock::time_point> deadline;
  if (request.timeout.count() > 0) deadline = Clock::now() + request.timeout;

  Hop hop{request.url, request.method, request.body, request.headers};
  for (long followed = 0;; ++followed) {
    auto done = run_hop(request, hop, deadline);
    if (!done) return std::unexpected(std::move(done.error()));
    if (!done->redirect_url) return std::move(done->response);

    if (request.max_redirects >= 0 && followed >= request.max_redirects) {
      return redirect_failure(ErrorKind::Other,
                              fmt::format("too many redirects (limit {})", request.max_redirects));
    }
    auto target = origin_of(*done->redirect_url);
    if (!target || (target->scheme != "http" && target->scheme != "https")) {
      return redirect_failure(ErrorKind::Other, "redirect to an unsupported URL");
    }
    auto current = origin_of(hop.url);
    if (has_pin(request) && current && current->scheme == "https" && target->scheme != "https") {
      return redirect_failure(ErrorKind::Tls, "redirect away from https while the server key is pinned");
    }
    if (request.allow_redirect && !request.allow_redirect(*done->redirect_url)) {
      return redirect_failure(ErrorKind::Refused, "redirect refused by the caller");
    }
    hop = next_hop(hop, done->response.status, std::move(*done->redirect_url));
  }
}

std::optional<std::string> proxy_for_url(const std::string& url) {
  auto origin = origin_of(url);
  if (!origin) return std::nullopt;
  auto proxy = proxy_for_scheme(origin->scheme);
  if (!proxy) return std::nullopt;
  if (auto no_proxy = first_env({"no_proxy", "NO_PROXY"});
      no_proxy && no_proxy_matches(origin->host, *no_proxy)) {
    return std::nullopt;
  }
  return proxy;
}

ErrorCode error_code(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Timeout:
      return ErrorCode::Timeout;
    case ErrorKind::Connect:
      return ErrorCode::Unavailable;
    case ErrorKind::Tls:
    case ErrorKind::Refused:
      return ErrorCode::Refused;
    case ErrorKind::Aborted:
      return ErrorCode::Aborted;
    case ErrorKind::Other:
      break;
  }
  return ErrorCode::Io;
}

Error HttpError::to_error() const { return Error(error_code(kind), description); }

Error HttpError::to_error(std::string message) const { return Error(error_code(kind), std::move(message)); }

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (text::equals_ignore_ascii_case(k, name)) return v;
  }
  return std::nullopt;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

}  // namespace torvik::http
