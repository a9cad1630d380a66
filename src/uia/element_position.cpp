#include "uia/element_position.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "platform/environment.h"
#include "platform/window_helpers.h"
#include "platform/window_system.h"
#include "uia/fuzzy_matcher.h"
#include "uia/window_analysis.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::uia {

namespace {

constexpr std::string_view kTarget = "torvik::tools::categories::windows::click";
constexpr std::string_view kStateTarget = "torvik::tools::categories::windows::smart_state_manager";

constexpr std::int32_t kMaxScreenX = 3840;
constexpr std::int32_t kMaxScreenY = 2160;

using Clock = std::chrono::steady_clock;

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

Point centre(const DesktopElement& e) { return {e.left + e.width / 2, e.top + e.height / 2}; }
Point centre(const ElementRect& r) { return {r.x + r.width / 2, r.y + r.height / 2}; }

bool is_placeholder(const DesktopElement& e) {
  return e.left == 0 && e.top == 0 && e.width == 100 && e.height == 100;
}

std::string lower(std::string_view text) { return text::to_lower(text); }

bool title_matches(std::string_view title, const std::string& app_lower) {
  return lower(title).find(app_lower) != std::string::npos;
}

// The N-th interactive element of `state` (counted from 1) and its window;
// `total` gets the number counted.
struct IndexHit {
  DesktopElement element;
  WindowHandle window = 0;
};
std::optional<IndexHit> nth_interactive(const DesktopState& state, std::uint64_t n, std::uint64_t& total,
                                        bool log_lines) {
  total = 0;
  for (const WindowAnalysis& window : state.windows) {
    if (log_lines) {
      log::debug(kTarget, "检查应用 {} 的 {} 个交互元素", window.title, window.interactive_elements.size());
    }
    for (const DesktopElement& e : window.interactive_elements) {
      ++total;
      if (log_lines && total <= 5) {
        log::debug(kTarget, "  元素[{}]: name='{}', type={}, rect=({},{},{},{}), enabled={}", total, e.name,
                   to_string(e.kind), e.left, e.top, e.right, e.bottom, e.is_enabled);
      }
      if (total == n) return IndexHit{e, window.hwnd};
    }
  }
  return std::nullopt;
}

// `position` once its element is in view: as it is when the reading that
// found it showed it in view; else the centre of its accessible element as
// it is now, after the engine has brought it into view when it
// was out of view (off every monitor, or hidden by its own scrolled list);
// a point without an accessible element when it lies on a monitor. Refused
// when that cannot be done: a point out of view is never clicked.
Result<ElementPosition> position_in_view(const ClickLookupTool& tool, ElementPosition position,
                                         std::string_view label) {
  if (position.in_view) return position;
  auto as_scanned = [&]() -> Result<ElementPosition> {
    if (point_on_a_monitor(position.x, position.y)) return std::move(position);
    return failf(ErrorCode::Refused, "元素 '{}' 不在任何屏幕上，且无法滚动到可见位置", label);
  };
  if (!position.runtime_id || !tool.ui_engine) return as_scanned();
  auto found = tool.ui_engine->find_element_by_selector(selector::ByRuntimeID{*position.runtime_id});
  if (!found || !found->element) return as_scanned();
  auto shown = tool.ui_engine->bring_into_view(*found->element, &position.focus);
  if (!shown) return std::unexpected(shown.error());
  const Point c = centre(shown->info.bounding_rect);
  if (c.x != position.x || c.y != position.y)
    log::debug(kTarget, "元素 '{}' 的位置: ({}, {}) -> ({}, {})", label, position.x, position.y, c.x, c.y);
  position.x = c.x;
  position.y = c.y;
  return position;
}

// `position` with the label of its element: what the check before the
// press confirms.
ElementPosition labelled(ElementPosition position, std::string label) {
  position.label = std::move(label);
  return position;
}

// The position of an element the engine or the finder found: its centre,
// its runtime id and label when it is an accessible element.
ElementPosition position_of(const ElementWrapper& element) {
  const ElementRect& r = element.info.bounding_rect;
  ElementPosition position{r.x + r.width / 2, r.y + r.height / 2, std::nullopt, {}};
  if (element.real_element) position.runtime_id = element.real_element->extras.runtime_id;
  position.label = element.info.name;
  return position;
}

Result<ElementPosition> index_lookup(const ClickLookupTool& tool, std::uint64_t n) {
  if (tool.debug) log::info(kTarget, "🎯 使用元素索引查找: {}", n);
  std::shared_ptr<SmartDesktopManager> manager = get_desktop_manager();
  manager->clear_all_caches();
  std::uint64_t total = 0;
  auto hit = nth_interactive(manager->get_desktop_state(), n, total, tool.debug);
  if (!hit) {
    if (total == 0) {
      return fail(ErrorCode::NotFound, "没有检测到任何可交互元素。请等待应用完全加载后重试，或使用坐标点击");
    }
    return failf(ErrorCode::NotFound, "索引 {} 超出范围，共有 {} 个可用元素", n, total);
  }
  const DesktopElement& e = hit->element;
  if (tool.debug) {
    log::debug(kTarget, "找到目标元素的原始数据: left={}, top={}, width={}, height={}", e.left, e.top,
               e.width, e.height);
  }
  Point p = centre(e);
  if (is_placeholder(e)) {
    log::warn(kTarget, "警告: 检测到默认占位元素，UI扫描可能失败了");
    log::info(kTarget, "尝试重新扫描桌面状态...");
    manager->clear_all_caches();
    std::uint64_t again_total = 0;
    if (auto again = nth_interactive(manager->get_desktop_state(), n, again_total, false)) {
      const Point q = centre(again->element);
      if (q.x > 0 && q.y > 0) {
        log::info(kTarget, "✅ 重新扫描成功，找到正确坐标: ({}, {})", q.x, q.y);
        return labelled(ElementPosition{q.x, q.y, again->element.runtime_id, {}}, again->element.name);
      }
    }
  }
  // An accessible element out of view (off every monitor: a row scrolled
  // out of its list may report no place) is brought into view first.
  if (e.runtime_id) {
    JUVO_ASSIGN_OR_RETURN(
        ElementPosition shown,
        position_in_view(tool, labelled(ElementPosition{p.x, p.y, e.runtime_id, {}}, e.name), e.name));
    if (tool.debug) {
      const std::string label = e.name.empty() ? std::string(to_string(e.kind)) : e.name;
      log::info(kTarget, "✅ 找到索引 {} 对应的元素: {} (Type: {}) at ({}, {})", n, label, to_string(e.kind),
                shown.x, shown.y);
    }
    activate_window(hit->window);
    return shown;
  }
  if (p.x >= 1 && p.x <= kMaxScreenX && p.y >= 1 && p.y <= kMaxScreenY) {
    if (tool.debug) {
      const std::string label = e.name.empty() ? std::string(to_string(e.kind)) : e.name;
      log::info(kTarget, "✅ 找到索引 {} 对应的元素: {} (Type: {}) at ({}, {})", n, label, to_string(e.kind),
                p.x, p.y);
    }
    activate_window(hit->window);
    return labelled(ElementPosition{p.x, p.y, e.runtime_id, {}}, e.name);
  }
  log::warn(kTarget, "警告: 元素坐标可能不正确 ({}, {})，尝试使用safe_click_point", p.x, p.y);
  auto [sx, sy] = safe_click_point(e);
  if (tool.debug)
    log::info(kTarget, "✅ 找到索引 {} 对应的元素: {} at safe_point ({}, {})", n, e.name, sx, sy);
  return labelled(ElementPosition{sx, sy, e.runtime_id, {}}, e.name);
}

std::int32_t saturating_i32(float value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<float>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (value <= static_cast<float>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

// How closely a label that names the element asked for equals the query:
// 2 byte for byte, 1 but for letter case, 0 by another rule (a synonym, a
// trailing "按钮", an access key).
int label_rank(std::string_view query, std::string_view label) {
  if (label == query) return 2;
  return lower(label) == lower(query) ? 1 : 0;
}

// What a click can do with an element whose label names the element asked
// for.
enum class Reach {
  Clickable,  // showing and enabled, or a row scrolled out of its list (brought into view)
  Disabled,
  Hidden,  // not showing, and no scrolled list to bring it into view
};

// An element whose label names the element asked for, where it was found.
struct Named {
  DesktopElement element;
  WindowHandle window = 0;
  double score = 0.0;
  int rank = 0;
  Reach reach = Reach::Clickable;
  // Ranks by the score, then the closeness of the label: "ok" takes "OK"
  // before "ok(O)", whose access-key suffix scores as high.
  bool better_than(const Named& other) const {
    return score > other.score || (score == other.score && rank > other.rank);
  }
  bool as_good_as(const Named& other) const { return score == other.score && rank == other.rank; }
};

// A label as two labels are compared for a tie: "Save" and "save" are
// one label written two ways, taken in the order found.
std::string tie_key(std::string_view label) {
  std::string out;
  for (const char c : lower(text::trim_white_space(label))) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (space && !out.empty() && out.back() == ' ') continue;
    out.push_back(space ? ' ' : c);
  }
  return out;
}

// The best of the elements offered, in the order offered (the first of
// equal ones stays), and the other labels that match the name as well as
// it does: a tie between different labels is asked back, never decided.
class Best {
 public:
  void offer(Named candidate) {
    if (!best_ || candidate.better_than(*best_)) {
      best_ = std::move(candidate);
      tied_.clear();
    } else if (candidate.as_good_as(*best_)) {
      tie(candidate.element.name);
    }
  }
  // Every candidate of `other`, after those offered here.
  void take(const Best& other) {
    if (!other.best_) return;
    offer(*other.best_);
    if (best_ && other.best_->as_good_as(*best_)) {
      for (const std::string& label : other.tied_) tie(label);
    }
  }
  explicit operator bool() const { return best_.has_value(); }
  const Named* operator->() const { return &*best_; }
  const Named& operator*() const { return *best_; }
  bool tied() const { return !tied_.empty(); }
  // "'Page (1)', 'Page (2)'": the best first.
  std::string tie_text() const {
    std::string out = fmt::format("'{}'", best_->element.name);
    for (const std::string& label : tied_) out += fmt::format(", '{}'", label);
    return out;
  }

 private:
  void tie(const std::string& label) {
    const std::string key = tie_key(label);
    if (key == tie_key(best_->element.name)) return;
    for (const std::string& tied : tied_) {
      if (tie_key(tied) == key) return;
    }
    tied_.push_back(label);
  }
  std::optional<Named> best_;
  std::vector<std::string> tied_;
};

// The candidates of one kind of label: those bearing the name itself, or
// synonyms of it; clickable or not.
struct Candidates {
  Best usable;
  Best unusable;
};

// The score and rank of the element's name (and of its value when
// `with_value` and it has one) when it names the element `query` names,
// and whether that label bears the name itself (not a synonym of it).
struct Naming {
  double score = 0.0;
  int rank = 0;
  bool own = false;
};
std::optional<Naming> naming(const ChineseFuzzyMatcher& matcher, std::string_view query,
                             const DesktopElement& e, bool with_value) {
  std::optional<Naming> out;
  auto consider = [&](std::string_view label) {
    if (!matcher.names_same_element(query, label)) return;
    const Naming n{matcher.match_score(query, label), label_rank(query, label),
                   matcher.bears_name(query, label)};
    if (!out || std::tie(n.own, n.score, n.rank) > std::tie(out->own, out->score, out->rank)) out = n;
  };
  consider(e.name);
  if (with_value && !e.value.empty()) consider(e.value);
  return out;
}

// The labels nearest to a name that no element carries: the few best
// scores of at least 0.6 (where labels one number away stand), one entry
// for each label.
class NearestLabels {
 public:
  void offer(const ChineseFuzzyMatcher& matcher, std::string_view query, std::string_view label) {
    if (label.empty()) return;
    const double score = matcher.match_score(query, label);
    if (score < kLeast) return;
    for (auto& [s, l] : labels_) {
      if (l == label) {
        s = std::max(s, score);
        return;
      }
    }
    labels_.emplace_back(score, std::string(label));
  }
  // "'Uninstall', 'Reinstall'": the best first, at most three.
  std::string text() {
    std::stable_sort(labels_.begin(), labels_.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::string out;
    for (std::size_t i = 0; i < labels_.size() && i < kMost; ++i) {
      if (i > 0) out += ", ";
      out += fmt::format("'{}'", labels_[i].second);
    }
    return out;
  }

 private:
  static constexpr double kLeast = 0.6;
  static constexpr std::size_t kMost = 3;
  std::vector<std::pair<double, std::string>> labels_;
};

ElementPosition position_of(const DesktopElement& e) {
  const Point p = centre(e);
  ElementPosition position{p.x, p.y, e.runtime_id, {}};
  position.label = e.name;
  return position;
}

using AppResult = Result<std::shared_ptr<const platform::AccessibleApplication>>;

// The position of `e`, found in one of `apps`, read for this lookup; marked
// in view when that reading shows it in view.
ElementPosition position_as_read(const std::map<std::uint32_t, AppResult>& apps, const DesktopElement& e) {
  ElementPosition position = position_of(e);
  const std::optional<std::uint32_t> pid = e.runtime_id ? runtime_id_pid(*e.runtime_id) : std::nullopt;
  if (!pid) return position;
  auto it = apps.find(*pid);
  if (it == apps.end() || !it->second) return position;
  const platform::AccessibleApplication& app = **it->second;
  if (const auto index = object_with_runtime_id(app, *e.runtime_id))
    position.in_view = in_view_as_read(app, *index);
  return position;
}

}  // namespace

bool click_debug_from_environment() {
  auto value = platform::env::get("DEBUG_WINDOWS_CLICK");
  return !value || *value == "1";
}

std::optional<std::uint64_t> parse_element_index(std::string_view element) {
  if (element.size() < 2 || element.front() != '[' || element.back() != ']') return std::nullopt;
  std::string_view inner = element.substr(1, element.size() - 2);
  if (inner.starts_with('+')) inner.remove_prefix(1);
  if (inner.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(inner.data(), inner.data() + inner.size(), n);
  if (ec != std::errc() || ptr != inner.data() + inner.size()) return std::nullopt;
  return n;
}

std::optional<DesktopElement> find_element_by_exact_text(std::string_view query, UiTreeIter& iterator) {
  while (const UiTreeNode* node = ui_tree_iter_next(iterator)) {
    if (node->element.name == query || node->element.value == query) return node->element;
  }
  return std::nullopt;
}

std::pair<std::int32_t, std::int32_t> safe_click_point(const DesktopElement& e) {
  const std::int32_t w8 = saturating_i32(static_cast<float>(e.width) * 0.8f);
  const std::int32_t h8 = saturating_i32(static_cast<float>(e.height) * 0.8f);
  return {e.left + w8 / 2 + (e.width - w8) / 2, e.top + h8 / 2 + (e.height - h8) / 2};
}

Result<ElementPosition> find_element_layered(SmartDesktopManager& manager, std::string_view element,
                                             const std::optional<std::string>& app) {
  platform::WindowSystem& ws = platform::window_system();
  const std::optional<WindowHandle> foreground = ws.foreground_window();
  const std::optional<std::string> app_lower = app ? std::optional<std::string>(lower(*app)) : std::nullopt;
  const ChineseFuzzyMatcher matcher = new_chinese_fuzzy_matcher();

  // The applications read for this lookup, each once: those of the
  // application's windows (or of the foreground window), and those of
  // elements met out of view.
  std::map<std::uint32_t, AppResult> apps;
  std::vector<std::uint32_t> searched;  // the applications searched, in the order first met
  auto read_once = [&](std::uint32_t pid) -> const AppResult& {
    auto it = apps.find(pid);
    if (it == apps.end()) it = apps.emplace(pid, read_application(pid)).first;
    return it->second;
  };
  auto application_of = [&](WindowHandle window) -> const AppResult* {
    const std::optional<std::uint32_t> pid = ws.window_pid(window);
    if (!pid) return nullptr;
    if (std::find(searched.begin(), searched.end(), *pid) == searched.end()) searched.push_back(*pid);
    return &read_once(*pid);
  };
  // An element that is not showing is reached when a scrolled list around
  // it can bring it into view; otherwise it is hidden.
  auto reach_of = [&](const DesktopElement& e) {
    if (!e.is_enabled) return Reach::Disabled;
    if (e.is_visible) return Reach::Clickable;
    const std::optional<std::uint32_t> pid = e.runtime_id ? runtime_id_pid(*e.runtime_id) : std::nullopt;
    if (!pid) return Reach::Hidden;
    const AppResult& read = read_once(*pid);
    if (!read) return Reach::Hidden;
    const std::optional<std::size_t> index = object_with_runtime_id(**read, *e.runtime_id);
    return index && in_scrolled_container(**read, *index) ? Reach::Clickable : Reach::Hidden;
  };
  // The elements named, by layer: the name itself ([0]) and its synonyms
  // ([1]). A label bearing the name itself, found anywhere the search
  // reaches, outranks every synonym.
  using Found = std::array<Candidates, 2>;
  Found window_layer;  // the application's windows, or the foreground window
  Found menu_layer;    // the menus open in the applications searched
  Found desktop_layer;
  auto offer = [&](Found& layer, const DesktopElement& e, WindowHandle window, const Naming& n, Reach reach) {
    Candidates& kind = layer[n.own ? 0 : 1];
    (reach == Reach::Clickable ? kind.usable : kind.unusable).offer(Named{e, window, n.score, n.rank, reach});
  };
  // A label equal to the name that can be clicked: nothing later beats it.
  auto exact_usable = [](const Found& layer) { return layer[0].usable && layer[0].usable->score == 1.0; };
  auto search_tree = [&](Found& layer, const WindowAnalysis& window, bool with_value) {
    for (const UiTreeNode& root : window.ui_tree) {
      UiTreeIter it(root);
      while (const UiTreeNode* node = ui_tree_iter_next(it)) {
        const auto named = naming(matcher, element, node->element, with_value);
        if (!named) continue;
        offer(layer, node->element, window.hwnd, *named, reach_of(node->element));
        if (exact_usable(layer)) return;
      }
    }
  };
  auto search_interactive = [&](Found& layer, const WindowAnalysis& window, bool with_value) {
    for (const DesktopElement& e : window.interactive_elements) {
      if (const auto named = naming(matcher, element, e, with_value))
        offer(layer, e, window.hwnd, *named, Reach::Clickable);
    }
  };

  // Layer 1: the application's windows (their whole trees: rows out of
  // view too), or the foreground window (its showing elements first).
  std::vector<WindowAnalysis> analysed;
  if (app_lower) {
    for (TopLevelWindow& window : manager.enumerate_top_level_windows()) {
      if (exact_usable(window_layer)) break;
      if (!title_matches(window.title, *app_lower)) continue;
      auto analysis = analyze_window(window.hwnd, manager.class_filter, application_of(window.hwnd));
      if (!analysis) continue;
      log::debug(kStateTarget, "searching {} in {}", element, window.title);
      analysis->hwnd = window.hwnd;
      search_tree(window_layer, *analysis, true);
      analysed.push_back(std::move(*analysis));
    }
    if (!window_layer[0].usable) log::debug(kStateTarget, "在应用 '{}' 中未找到元素", *app);
  } else if (!foreground) {
    log::debug(kStateTarget, "没有活动窗口");
  } else if (auto analysis = analyze_window(*foreground, manager.class_filter, application_of(*foreground))) {
    analysis->hwnd = *foreground;
    search_interactive(window_layer, *analysis, true);
    if (!window_layer[0].usable) search_tree(window_layer, *analysis, true);
    if (!window_layer[0].usable) log::debug(kStateTarget, "在活动窗口中未找到元素");
    analysed.push_back(std::move(*analysis));
  }

  // Layer 0: the menus open in those applications, what the user has in
  // front of them (a popup menu lies outside its window's tree in some
  // toolkits, and over whatever the window shows there). An item is taken
  // only for its own label, and never over a closer label of the window.
  // The programs of the popups on the screen (a completion list, a panel
  // that no window manager manages) are searched as well: the window
  // analysis lists managed windows only.
  if (!app_lower) {
    for (WindowHandle window : ws.list_popups()) {
      const std::optional<std::uint32_t> pid = ws.window_pid(window);
      if (!pid || std::find(searched.begin(), searched.end(), *pid) != searched.end()) continue;
      searched.push_back(*pid);
      (void)read_once(*pid);
    }
  }
  std::vector<DesktopElement> menu_items;
  for (std::uint32_t pid : searched) {
    const AppResult& read = apps.at(pid);
    if (!read) continue;
    std::vector<DesktopElement> open = open_menu_items(*read);
    menu_items.insert(menu_items.end(), std::make_move_iterator(open.begin()),
                      std::make_move_iterator(open.end()));
  }
  for (const DesktopElement& e : menu_items) {
    if (const auto named = naming(matcher, element, e, false))
      offer(menu_layer, e, 0, *named, Reach::Clickable);
  }

  // Two or more different labels that match the name equally well: the
  // model is asked which one it means.
  auto ask_back = [&](const Best& best) {
    return failf(
        ErrorCode::Refused,
        "元素 '{}' 同样匹配多个不同的标签: {}，无法确定要点击哪一个，未点击；请使用其中一个完整标签重新点击",
        element, best.tie_text());
  };
  auto answer = [&](const Best& best) -> Result<ElementPosition> {
    if (best.tied()) return ask_back(best);
    const Named& found = *best;
    std::string raised;
    if (found.window != 0 && foreground != found.window) {
      const std::string title = platform::get_window_text(found.window);
      log::debug(kStateTarget, "需要切换到应用窗口: {}", title);
      activate_window(found.window);
      // The element's window was behind: the answer says it was raised.
      raised = fmt::format("元素所在的窗口 '{}' 不是活动窗口，已将其提到前面", title);
    }
    ElementPosition position = position_as_read(apps, found.element);
    position.raised = std::move(raised);
    return position;
  };
  // The window's and the open menus' elements of one kind: an open menu's
  // item unless the window has a better label.
  auto in_front = [&](std::size_t kind) {
    Best best = menu_layer[kind].usable;
    best.take(window_layer[kind].usable);
    return best;
  };
  const Best own_in_front = in_front(0);
  if (own_in_front) {
    log::debug(kStateTarget, "元素在活动窗口或打开的菜单中找到");
    return answer(own_in_front);
  }

  // Layer 2: the desktop state (cached while fresh): the showing elements
  // of its windows by name, then their whole trees. Searched also when a
  // synonym lies in front: the name itself anywhere outranks it.
  DesktopState state = manager.get_desktop_state();
  auto in_scope = [&](const WindowAnalysis& window) {
    return !app_lower || title_matches(window.title, *app_lower);
  };
  auto search_desktop = [&] {
    for (const WindowAnalysis& window : state.windows) {
      if (in_scope(window)) search_interactive(desktop_layer, window, false);
    }
    if (!desktop_layer[0].usable) {
      for (const WindowAnalysis& window : state.windows) {
        if (in_scope(window)) search_tree(desktop_layer, window, false);
      }
    }
  };
  search_desktop();
  // No element bears the name itself: before a synonym is taken or the
  // name is said absent, every window is read afresh, since a cached state
  // does not show a window changed since it was read.
  auto bears_name = [](const Found& layer) { return layer[0].usable || layer[0].unusable; };
  if (!bears_name(window_layer) && !bears_name(menu_layer) && !bears_name(desktop_layer)) {
    log::debug(kStateTarget, "元素 '{}' 不在缓存的桌面状态中，重新扫描所有窗口", element);
    manager.clear_all_caches();
    state = manager.get_desktop_state();
    desktop_layer = Found{};
    search_desktop();
  }
  if (desktop_layer[0].usable) {
    log::debug(kStateTarget, "找到元素 '{}' 在应用 '{}' 中", element,
               platform::get_window_text(desktop_layer[0].usable->window));
    return answer(desktop_layer[0].usable);
  }

  // Not there to be clicked: a disabled or hidden element of that name is
  // answered as such, never replaced by another one (nor by a synonym).
  auto refuse_unusable = [&](std::size_t kind) -> std::optional<Error> {
    Best unusable = window_layer[kind].unusable;
    unusable.take(desktop_layer[kind].unusable);
    if (!unusable) return std::nullopt;
    if (unusable.tied()) return ask_back(unusable).error();
    if (unusable->reach == Reach::Disabled)
      return failf(ErrorCode::Refused, "元素 '{}' 已禁用，无法点击", unusable->element.name).error();
    return failf(ErrorCode::Refused, "元素 '{}' 当前未显示（已隐藏或所在菜单已关闭），无法点击",
                 unusable->element.name)
        .error();
  };
  if (auto refused = refuse_unusable(0)) return std::unexpected(std::move(*refused));

  // No element bears the name itself: a synonym, in front first.
  const Best synonym_in_front = in_front(1);
  if (synonym_in_front) return answer(synonym_in_front);
  if (desktop_layer[1].usable) return answer(desktop_layer[1].usable);
  if (auto refused = refuse_unusable(1)) return std::unexpected(std::move(*refused));

  NearestLabels nearest;
  for (const DesktopElement& e : menu_items) nearest.offer(matcher, element, e.name);
  for (const WindowAnalysis& window : analysed) {
    for (const DesktopElement& e : window.interactive_elements) nearest.offer(matcher, element, e.name);
  }
  for (const WindowAnalysis& window : state.windows) {
    if (!in_scope(window)) continue;
    for (const DesktopElement& e : window.interactive_elements) nearest.offer(matcher, element, e.name);
  }
  const std::string near = nearest.text();
  if (!near.empty()) {
    return failf(ErrorCode::Refused, "未找到元素 '{}'；界面上最接近的标签是 {}，它们是其他元素，未点击",
                 element, near);
  }
  return failf(ErrorCode::NotFound, "未找到包含文本 '{}' 的元素", element);
}

Result<ElementPosition> find_element_position(const ClickLookupTool& tool, std::string_view element,
                                              const std::optional<std::string>& app) {
  const Clock::time_point start = Clock::now();
  auto over_budget = [&] { return Clock::now() - start > kLookupBudget; };
  if (tool.debug) log::debug(kTarget, "🔍 查找元素位置: {} (限时 {}ms)", element, kLookupBudget.count());

  if (auto n = parse_element_index(element)) return index_lookup(tool, *n);

  // Text beginning with "[" that is not an index goes straight to the
  // selectors.
  if (!element.starts_with('[')) {
    std::shared_ptr<SmartDesktopManager> manager = get_desktop_manager();
    if (is_all_numeric(element)) {
      manager->clear_all_caches();
      if (tool.debug) log::debug(kTarget, "检测到纯数字元素 '{}', 清空缓存以确保准确查找", element);
    }
    auto layered = find_element_layered(*manager, element, app);
    if (layered) layered = position_in_view(tool, std::move(*layered), element);
    if (layered) {
      if (tool.debug)
        log::info(kTarget, "✅ SmartDesktopManager分层查找成功: '{}' at ({}, {})", element, layered->x,
                  layered->y);
      return layered;
    }
    // An element found but off every screen is not looked for elsewhere.
    if (layered.error().code() == ErrorCode::Refused) return layered;
    if (tool.debug) log::debug(kTarget, "SmartDesktopManager分层查找失败: {}", layered.error().message());
  }

  // The engine's text selectors (answered at once).
  const ElementSelector selectors[] = {selector::ByName{std::string(element)},
                                       selector::ByText{std::string(element)}};
  for (const ElementSelector& selector : selectors) {
    if (over_budget()) {
      log::warn(kTarget, "元素查找超时，跳过剩余策略");
      break;
    }
    if (!tool.ui_engine) break;
    auto result = tool.ui_engine->find_element_by_selector(selector);
    if (!result) {
      if (tool.debug)
        log::debug(kTarget, "选择器失败: {} - {}", debug_string(selector), result.error().message());
    } else if (result->element) {
      return position_of(*result->element);
    }
  }

  if (over_budget()) {
    log::warn(kTarget, "元素查找超时，跳过ElementFinder和SmartDesktopManager");
    return fail(ErrorCode::Timeout, "元素查找超时");
  }
  if (tool.element_finder) {
    ElementQuery query;
    query.text = std::string(element);
    query.timeout = kLookupStageTimeout;
    query.visible_only = true;
    query.enabled_only = true;
    ElementSearchResult result = tool.element_finder->smart_find_element(query);
    if (result.element) {
      const ElementPosition position = position_of(*result.element);
      if (tool.debug)
        log::info(kTarget, "✅ ElementFinder找到元素: {} at ({}, {})", result.element->info.name, position.x,
                  position.y);
      return position;
    }
    if (result.method == kSearchTimeoutMethod) log::warn(kTarget, "ElementFinder查找超时");
  }

  if (!over_budget()) return failf(ErrorCode::NotFound, "无法找到元素 '{}' 的位置", element);
  log::warn(kTarget, "元素查找超时，跳过SmartDesktopManager");
  return fail(ErrorCode::Timeout, "元素查找超时");
}

}  // namespace torvik::uia
