#pragma once

// The two short-lived caches of the accessibility client (elements found by
// automation id or criteria, and element lists found by control type), and
// the desktop's accessibility trees as one walkable tree with the three
// recursive searches over it.
//
// The desktop tree: the registry's desktop object at depth 0, the accessible
// applications below it in registry order at depth 1, then each
// application's top-level objects and their descendants.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/accessibility.h"
#include "uia/element.h"
#include "utils/result.h"

namespace torvik::uia {

// The element table and the list table. An entry is valid while its age is
// below the lifetime; expired entries stay until a purge. Thread-safe: each
// table has its own reader-writer lock, and no purge runs while either is
// held.
class ElementTables {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Purge thresholds: more than this many entries after a store.
  static constexpr std::size_t kElementPurgeThreshold = 1000;
  static constexpr std::size_t kListPurgeThreshold = 100;

  explicit ElementTables(std::chrono::seconds ttl = std::chrono::seconds(30));

  // The valid element stored under `key`.
  std::optional<UIElementWrapper> get_cached_element(const std::string& key) const;
  // Stores `element` under `key` (now); purges when the table then holds
  // more than kElementPurgeThreshold entries.
  void cache_element(const std::string& key, UIElementWrapper element);
  // The list under `key` when it is non-empty and its first element valid.
  std::optional<std::vector<UIElementWrapper>> get_cached_list(const std::string& key) const;
  // Stores a non-empty list under `key`, every element now; purges when the
  // table then holds more than kListPurgeThreshold lists.
  void cache_list(const std::string& key, std::vector<UIElementWrapper> elements);
  // Removes every expired element entry, then every list that is empty or
  // whose first element expired.
  void purge_expired_elements();
  // Drops the entries stored under `key` in both tables.
  void forget(const std::string& key);

  std::size_t element_count() const;
  std::size_t list_count() const;
  std::chrono::seconds ttl() const { return ttl_; }
  // Replaces the monotonic clock (tests).
  void set_clock(Clock clock);

 private:
  using Instant = std::chrono::steady_clock::time_point;
  struct Entry {
    UIElementWrapper element;
    Instant stored;
  };
  Instant now() const;
  bool valid(Instant stored, Instant now) const { return now - stored < ttl_; }

  std::chrono::seconds ttl_;
  mutable std::shared_mutex clock_mutex_;
  Clock clock_;
  mutable std::shared_mutex elements_mutex_;
  std::map<std::string, Entry> elements_;
  mutable std::shared_mutex lists_mutex_;
  std::map<std::string, std::vector<Entry>> lists_;
};

// The desktop's accessibility trees, read once (the desktop object and
// every application in full).
class DesktopTree {
 public:
  struct Node {
    enum class Kind { Desktop, Application, Object };
    Kind kind = Kind::Desktop;
    std::size_t app = 0;     // Application, Object: index into applications()
    std::size_t object = 0;  // Object: index into that application's objects
  };

  // Reads the desktop and its applications; the error of the desktop read.
  // Applications that cannot be read are left out.
  static Result<DesktopTree> read(std::chrono::milliseconds limit);
  // A tree of given parts (tests).
  DesktopTree(platform::AccessibleDesktop desktop,
              std::vector<std::shared_ptr<const platform::AccessibleApplication>> applications);

  Node root() const { return {}; }
  // The children in walk order.
  std::vector<Node> children(const Node& node) const;
  // The node's properties, with its live element for Object nodes.
  UIElementWrapper wrapper(const Node& node) const;
  // The properties the searches test.
  std::string_view name(const Node& node) const;
  std::string_view automation_id(const Node& node) const;
  std::string control_type(const Node& node) const;

  const std::vector<std::shared_ptr<const platform::AccessibleApplication>>& applications() const {
    return applications_;
  }

 private:
  platform::AccessibleDesktop desktop_;
  std::vector<std::shared_ptr<const platform::AccessibleApplication>> applications_;
};

// The deepest depth the recursive searches visit (depths 0 to 15).
inline constexpr std::uint32_t kMaxSearchDepth = 15;

// The first element at or below `start` (pre-order) whose automation id is
// `id`: "Max search depth reached" past depth 15, "Element with
// AutomationId '<id>' not found".
Result<UIElementWrapper> find_element_by_automation_id(const DesktopTree& tree,
                                                       const DesktopTree::Node& start, std::string_view id,
                                                       std::uint32_t depth);

// The first element whose name contains `name` (case-sensitive), whose
// automation id equals `automation_id` and whose lower-cased control type
// contains the lower-cased `control_type`, each when given: "Max search depth
// reached", "Element matching criteria not found".
Result<UIElementWrapper> find_element_by_criteria(const DesktopTree& tree, const DesktopTree::Node& start,
                                                  const std::optional<std::string>& name,
                                                  const std::optional<std::string>& automation_id,
                                                  const std::optional<std::string>& control_type,
                                                  std::uint32_t depth);

// Appends every element whose lower-cased control type contains the
// lower-cased `control_type`, pre-order, to `out`.
void find_elements_by_control_type(const DesktopTree& tree, const DesktopTree::Node& start,
                                   std::string_view control_type, std::vector<UIElementWrapper>& out,
                                   std::uint32_t depth);

// Whether the runtime id of `element` equals `target` (element by element
// and in length); the error when the element has none.
Result<bool> runtime_id_filter(const UIElementWrapper& element, const std::vector<std::int32_t>& target);

}  // namespace torvik::uia
