#include "uia/element_tables.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/screen.h"
#include "uia/window_analysis.h"
#include "utils/text.h"

namespace torvik::uia {

// ---- ElementTables ----

ElementTables::ElementTables(std::chrono::seconds ttl) : ttl_(ttl) {}

ElementTables::Instant ElementTables::now() const {
  std::shared_lock lock(clock_mutex_);
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void ElementTables::set_clock(Clock clock) {
  std::unique_lock lock(clock_mutex_);
  clock_ = std::move(clock);
}

std::optional<UIElementWrapper> ElementTables::get_cached_element(const std::string& key) const {
  const Instant t = now();
  std::shared_lock lock(elements_mutex_);
  auto it = elements_.find(key);
  if (it == elements_.end() || !valid(it->second.stored, t)) return std::nullopt;
  return it->second.element;
}

void ElementTables::cache_element(const std::string& key, UIElementWrapper element) {
  const Instant t = now();
  std::size_t count = 0;
  {
    std::unique_lock lock(elements_mutex_);
    elements_.insert_or_assign(key, Entry{std::move(element), t});
    count = elements_.size();
  }
  if (count > kElementPurgeThreshold) purge_expired_elements();
}

std::optional<std::vector<UIElementWrapper>> ElementTables::get_cached_list(const std::string& key) const {
  const Instant t = now();
  std::shared_lock lock(lists_mutex_);
  auto it = lists_.find(key);
  if (it == lists_.end() || it->second.empty() || !valid(it->second.front().stored, t)) return std::nullopt;
  std::vector<UIElementWrapper> out;
  out.reserve(it->second.size());
  for (const Entry& e : it->second) out.push_back(e.element);
  return out;
}

void ElementTables::cache_list(const std::string& key, std::vector<UIElementWrapper> elements) {
  if (elements.empty()) return;
  const Instant t = now();
  std::vector<Entry> entries;
  entries.reserve(elements.size());
  for (UIElementWrapper& e : elements) entries.push_back(Entry{std::move(e), t});
  std::size_t count = 0;
  {
    std::unique_lock lock(lists_mutex_);
    lists_.insert_or_assign(key, std::move(entries));
    count = lists_.size();
  }
  if (count > kListPurgeThreshold) purge_expired_elements();
}

void ElementTables::purge_expired_elements() {
  const Instant t = now();
  {
    std::unique_lock lock(elements_mutex_);
    std::erase_if(elements_, [&](const auto& kv) { return !valid(kv.second.stored, t); });
  }
  std::unique_lock lock(lists_mutex_);
  std::erase_if(lists_,
                [&](const auto& kv) { return kv.second.empty() || !valid(kv.second.front().stored, t); });
}

void ElementTables::forget(const std::string& key) {
  {
    std::unique_lock lock(elements_mutex_);
    elements_.erase(key);
  }
  std::unique_lock lock(lists_mutex_);
  lists_.erase(key);
}

std::size_t ElementTables::element_count() const {
  std::shared_lock lock(elements_mutex_);
  return elements_.size();
}

std::size_t ElementTables::list_count() const {
  std::shared_lock lock(lists_mutex_);
  return lists_.size();
}

// ---- DesktopTree ----

Result<DesktopTree> DesktopTree::read(std::chrono::milliseconds limit) {
  platform::Accessibility& a11y = platform::accessibility();
  JUVO_ASSIGN_OR_RETURN(platform::AccessibleDesktop desktop, a11y.read_desktop(limit));
  auto read = a11y.read_applications(desktop.application_pids, limit, {});
  std::vector<std::shared_ptr<const platform::AccessibleApplication>> apps;
  for (std::uint32_t pid : desktop.application_pids) {
    auto it = read.find(pid);
    if (it != read.end() && it->second) apps.push_back(*it->second);
  }
  return DesktopTree(std::move(desktop), std::move(apps));
}

DesktopTree::DesktopTree(platform::AccessibleDesktop desktop,
                         std::vector<std::shared_ptr<const platform::AccessibleApplication>> applications)
    : desktop_(std::move(desktop)), applications_(std::move(applications)) {}

std::vector<DesktopTree::Node> DesktopTree::children(const Node& node) const {
  std::vector<Node> out;
  switch (node.kind) {
    case Node::Kind::Desktop:
      for (std::size_t i = 0; i < applications_.size(); ++i) out.push_back({Node::Kind::Application, i, 0});
      break;
    case Node::Kind::Application:
      for (std::size_t index : applications_[node.app]->top_levels)
        out.push_back({Node::Kind::Object, node.app, index});
      break;
    case Node::Kind::Object:
      for (std::size_t index : applications_[node.app]->objects[node.object].children)
        out.push_back({Node::Kind::Object, node.app, index});
      break;
  }
  return out;
}

UIElementWrapper DesktopTree::wrapper(const Node& node) const {
  if (node.kind == Node::Kind::Object) return build_uia_element_info(applications_[node.app], node.object);
  UIElementWrapper w;
  if (node.kind == Node::Kind::Desktop) {
    w.info.name = desktop_.name;
    w.info.control_type = std::string(control_type_for_role(desktop_.role));
    if (auto screen = platform::screen().virtual_screen()) {
      w.info.bounding_rect = {screen->left, screen->top, screen->right - screen->left,
                              screen->bottom - screen->top};
    }
    w.info.is_enabled = true;
    w.info.is_visible = true;
  } else {
    const auto& app = *applications_[node.app];
    w.info.name = app.name;
    w.info.control_type = std::string(control_type_for_role("application"));
    if (!app.toolkit.empty()) w.info.framework_id = app.toolkit;
  }
  return w;
}

std::string_view DesktopTree::name(const Node& node) const {
  switch (node.kind) {
    case Node::Kind::Desktop:
      return desktop_.name;
    case Node::Kind::Application:
      return applications_[node.app]->name;
    case Node::Kind::Object:
      break;
  }
  return applications_[node.app]->objects[node.object].name;
}

std::string_view DesktopTree::automation_id(const Node& node) const {
  if (node.kind != Node::Kind::Object) return {};
  return applications_[node.app]->objects[node.object].accessible_id;
}

std::string DesktopTree::control_type(const Node& node) const {
  switch (node.kind) {
    case Node::Kind::Desktop:
      return std::string(control_type_for_role(desktop_.role));
    case Node::Kind::Application:
      return std::string(control_type_for_role("application"));
    case Node::Kind::Object:
      break;
  }
  return std::string(control_type_for_role(applications_[node.app]->objects[node.object].role));
}

// ---- Recursive searches ----

namespace {

// The first node at or below `start` for which `match` holds; the depth
// error past the limit, `not_found` when nothing matches. A subtree's error
// counts as no match there.
template <class Match>
Result<UIElementWrapper> find_first(const DesktopTree& tree, const DesktopTree::Node& node,
                                    std::uint32_t depth, const Match& match, std::string_view not_found) {
  if (depth > kMaxSearchDepth) return fail(ErrorCode::NotFound, "Max search depth reached");
  if (match(node)) return tree.wrapper(node);
  for (const DesktopTree::Node& child : tree.children(node)) {
    auto found = find_first(tree, child, depth + 1, match, not_found);
    if (found) return found;
  }
  return fail(ErrorCode::NotFound, std::string(not_found));
}

}  // namespace

Result<UIElementWrapper> find_element_by_automation_id(const DesktopTree& tree,
                                                       const DesktopTree::Node& start, std::string_view id,
                                                       std::uint32_t depth) {
  const std::string not_found = fmt::format("Element with AutomationId '{}' not found", id);
  return find_first(
      tree, start, depth, [&](const DesktopTree::Node& n) { return tree.automation_id(n) == id; }, not_found);
}

Result<UIElementWrapper> find_element_by_criteria(const DesktopTree& tree, const DesktopTree::Node& start,
                                                  const std::optional<std::string>& name,
                                                  const std::optional<std::string>& automation_id,
                                                  const std::optional<std::string>& control_type,
                                                  std::uint32_t depth) {
  const std::optional<std::string> wanted_type =
      control_type ? std::optional<std::string>(text::to_lower(*control_type)) : std::nullopt;
  auto match = [&](const DesktopTree::Node& n) {
    if (name && tree.name(n).find(*name) == std::string_view::npos) return false;
    if (automation_id && tree.automation_id(n) != *automation_id) return false;
    if (wanted_type && text::to_lower(tree.control_type(n)).find(*wanted_type) == std::string::npos)
      return false;
    return true;
  };
  return find_first(tree, start, depth, match, "Element matching criteria not found");
}

void find_elements_by_control_type(const DesktopTree& tree, const DesktopTree::Node& start,
                                   std::string_view control_type, std::vector<UIElementWrapper>& out,
                                   std::uint32_t depth) {
  if (depth > kMaxSearchDepth) return;
  const std::string wanted = text::to_lower(control_type);
  if (text::to_lower(tree.control_type(start)).find(wanted) != std::string::npos) {
    out.push_back(tree.wrapper(start));
  }
  for (const DesktopTree::Node& child : tree.children(start)) {
    find_elements_by_control_type(tree, child, control_type, out, depth + 1);
  }
}

Result<bool> runtime_id_filter(const UIElementWrapper& element, const std::vector<std::int32_t>& target) {
  if (!element.extras.runtime_id) return fail(ErrorCode::NotFound, "the element has no runtime id");
  return *element.extras.runtime_id == target;
}

}  // namespace torvik::uia
