#include "platform/resolver.h"

#include <algorithm>
#include <memory>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace torvik::platform {
namespace {

struct AddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

}  // namespace

Result<std::vector<std::string>> resolve_host(std::string_view host) {
  if (host.empty()) return fail(ErrorCode::InvalidArgument, "empty host name");
  if (host.find('\0') != std::string_view::npos)
    return fail(ErrorCode::InvalidArgument, "host name contains a NUL character");
  std::string name(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &raw);
  std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
  if (rc != 0) {
    // An unknown name is NotFound; a resolver that cannot answer now is Unavailable.
    const ErrorCode code = rc == EAI_NONAME ? ErrorCode::NotFound : ErrorCode::Unavailable;
    return failf(code, "cannot resolve {}: {}", name, gai_strerror(rc));
  }

  std::vector<std::string> out;
  for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    const char* ok = nullptr;
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      ok = inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text);
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      ok = inet_ntop(AF_INET6, &sa->sin6_addr, text, sizeof text);
    }
    if (!ok) continue;
    std::string address(text);
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(std::move(address));
  }
  if (out.empty()) return failf(ErrorCode::NotFound, "{} resolves to no address", name);
  return out;
}

}  // namespace torvik::platform
