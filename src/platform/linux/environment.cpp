#include "platform/environment.h"

#include <mutex>

extern char** environ;

namespace torvik::platform::env {
namespace {

struct Store {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> entries;

  Store() {
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      entries.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
  }
};

Store& store() {
  static Store s;
  return s;
}

}  // namespace

std::optional<std::string> get(std::string_view name) {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  auto it = s.entries.find(name);
  if (it == s.entries.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> get_non_empty(std::string_view name) {
  auto v = get(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

void set(std::string_view name, std::string_view value) {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  s.entries.insert_or_assign(std::string(name), std::string(value));
}

void unset(std::string_view name) {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  auto it = s.entries.find(name);
  if (it != s.entries.end()) s.entries.erase(it);
}

void set_ignoring_case(std::string_view name, std::string_view value) {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  auto equal_ascii_ci = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
      if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
      if (x != y) return false;
    }
    return true;
  };
  for (auto it = s.entries.begin(); it != s.entries.end();) {
    it = equal_ascii_ci(it->first, name) ? s.entries.erase(it) : std::next(it);
  }
  s.entries.insert_or_assign(std::string(name), std::string(value));
}

std::map<std::string, std::string> snapshot() {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  return {s.entries.begin(), s.entries.end()};
}

std::vector<std::string> to_envp_strings() {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  std::vector<std::string> out;
  out.reserve(s.entries.size());
  for (const auto& [k, v] : s.entries) out.push_back(k + "=" + v);
  return out;
}

void replace_all(std::map<std::string, std::string> entries) {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  s.entries = {entries.begin(), entries.end()};
}

bool is_path_variable(std::string_view name) {
  if (name == "HOME" || name == "TMPDIR" || name == "PWD" || name == "XDG_RUNTIME_DIR") return true;
  // XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_STATE_HOME, ...
  return name.size() > 9 && name.starts_with("XDG_") && name.ends_with("_HOME");
}

}  // namespace torvik::platform::env
