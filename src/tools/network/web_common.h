#pragma once

// Pieces the web search and web fetch tools share. Thread-safe.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/hash.h"
#include "utils/http_client.h"
#include "utils/json.h"
#include "utils/result.h"

namespace torvik::tools::network {

// The User-Agent both web tools send.
inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";

// The body of `response` as UTF-8 text, decoded with the charset its
// Content-Type names (UTF-8 when it names none or one that is unknown, a
// byte-order mark taking precedence); malformed bytes become U+FFFD.
std::string response_text(const http::Response& response);

// "404 Not Found"; "599 <unknown status code>" for a status without a
// standard reason phrase.
std::string status_text(int status);

// Removes from `cache` (a map whose entries have `hits` and `inserted_at`)
// every entry but the `keep` with the most hits, newer entries first among
// equal hits.
template <class Map>
void keep_most_used(Map& cache, std::size_t keep) {
  using Entry = typename Map::mapped_type;
  std::vector<std::pair<typename Map::key_type, const Entry*>> order;
  order.reserve(cache.size());
  for (const auto& [key, entry] : cache) order.emplace_back(key, &entry);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a.second->hits != b.second->hits) return a.second->hits > b.second->hits;
    return a.second->inserted_at > b.second->inserted_at;
  });
  if (order.size() <= keep) return;
  order.erase(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep));
  for (const auto& removed : order) cache.erase(removed.first);
}

// SHA-256 of `data` as 64 lower-case hexadecimal digits (the cache keys).
using utils::sha256_hex;

}  // namespace torvik::tools::network
