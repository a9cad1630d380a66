// AT-SPI2 over sd-bus: one connection to the accessibility bus, owned by the
// facility and used under its mutex (sd-bus objects are not thread-safe).
// An application is read with the Cache interface's GetItems (every object
// with its parent, index, interfaces, name, role, description and states in
// one reply), the objects below containers that manage their descendants
// (which that cache leaves out) walked level by level, and one pipelined
// batch of extents, accessible ids, texts and values; every call carries a
// time limit.

#include "platform/accessibility.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/environment.h"
#include "platform/linux/sd_bus_call.h"
#include "platform/linux/x11_connection.h"
#include "utils/text.h"

namespace torvik::platform {

namespace {

using namespace std::chrono_literals;
using dbus::BusPtr;
using dbus::call;
using dbus::errno_text;
using dbus::MessagePtr;
using dbus::open_bus;

constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr std::size_t kMaxTextChars = 400;

// The AT-SPI role names, by role number.
constexpr std::array<const char*, 130> kRoleNames = {
    "invalid",
    "accelerator label",
    "alert",
    "animation",
    "arrow",
    "calendar",
    "canvas",
    "check box",
    "check menu item",
    "color chooser",
    "column header",
    "combo box",
    "date editor",
    "desktop icon",
    "desktop frame",
    "dial",
    "dialog",
    "directory pane",
    "drawing area",
    "file chooser",
    "filler",
    "focus traversable",
    "font chooser",
    "frame",
    "glass pane",
    "html container",
    "icon",
    "image",
    "internal frame",
    "label",
    "layered pane",
    "list",
    "list item",
    "menu",
    "menu bar",
    "menu item",
    "option pane",
    "page tab",
    "page tab list",
    "panel",
    "password text",
    "popup menu",
    "progress bar",
    "push button",
    "radio button",
    "radio menu item",
    "root pane",
    "row header",
    "scroll bar",
    "scroll pane",
    "separator",
    "slider",
    "spin button",
    "split pane",
    "status bar",
    "table",
    "table cell",
    "table column header",
    "table row header",
    "tearoff menu item",
    "terminal",
    "text",
    "toggle button",
    "tool bar",
    "tool tip",
    "tree",
    "tree table",
    "unknown",
    "viewport",
    "window",
    "extended",
    "header",
    "footer",
    "paragraph",
    "ruler",
    "application",
    "autocomplete",
    "editbar",
    "embedded",
    "entry",
    "chart",
    "caption",
    "document frame",
    "heading",
    "page",
    "section",
    "redundant object",
    "form",
    "link",
    "input method window",
    "table row",
    "tree item",
    "document spreadsheet",
    "document presentation",
    "document text",
    "document web",
    "document email",
    "comment",
    "list box",
    "grouping",
    "image map",
    "notification",
    "info bar",
    "level bar",
    "title bar",
    "block quote",
    "audio",
    "video",
    "definition",
    "article",
    "landmark",
    "log",
    "marquee",
    "math",
    "rating",
    "timer",
    "static",
    "math fraction",
    "math root",
    "subscript",
    "superscript",
    "description list",
    "description term",
    "description value",
    "footnote",
    "content deletion",
    "content insertion",
    "mark",
    "suggestion",
    "push button menu",
};

constexpr unsigned kStateEditable = 7;
constexpr unsigned kStateManagesDescendants = 31;
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kNullPath = "/org/a11y/atspi/null";

std::string role_name(std::uint32_t role) { return role < kRoleNames.size() ? kRoleNames[role] : "unknown"; }

bool wants_text(const std::string& role, std::uint64_t states) {
  static const std::set<std::string> kRoles = {"entry",
                                               "password text",
                                               "text",
                                               "editbar",
                                               "terminal",
                                               "document frame",
                                               "document text",
                                               "document web",
                                               "document email",
                                               "document spreadsheet",
                                               "document presentation"};
  return kRoles.contains(role) || ((states >> kStateEditable) & 1u);
}

// Many calls in flight at once; run() waits for their replies until a
// deadline. Replies are handed to their callbacks (error replies too).
class Batch {
 public:
  explicit Batch(sd_bus* bus) : bus_(bus) {}
  ~Batch() {
    for (Pending& p : pending_) sd_bus_slot_unref(p.slot);
  }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  void add(const char* dest, const char* path, const char* iface, const char* member,
           const std::function<int(sd_bus_message*)>& append, std::function<void(sd_bus_message*)> on_reply,
           std::chrono::microseconds limit) {
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_method_call(bus_, &m, dest, path, iface, member) < 0) return;
    MessagePtr msg(m);
    if (append && append(m) < 0) return;
    Pending& p = pending_.emplace_back();
    p.batch = this;
    p.on_reply = std::move(on_reply);
    if (sd_bus_call_async(bus_, &p.slot, m, &Batch::handle, &p, static_cast<std::uint64_t>(limit.count())) <
        0) {
      pending_.pop_back();
      return;
    }
    ++outstanding_;
  }

  // False when the deadline passed or the connection broke first.
  bool run(std::chrono::steady_clock::time_point deadline) {
    while (outstanding_ > 0) {
      int r = sd_bus_process(bus_, nullptr);
      if (r < 0) {
        broken_ = true;
        return false;
      }
      if (r > 0) continue;
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      auto wait = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
      if (sd_bus_wait(bus_, static_cast<std::uint64_t>(wait.count())) < 0) {
        broken_ = true;
        return false;
      }
    }
    return true;
  }
  bool broken() const { return broken_; }

 private:
  struct Pending {
    Batch* batch = nullptr;
    sd_bus_slot* slot = nullptr;
    std::function<void(sd_bus_message*)> on_reply;
  };
  static int handle(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* p = static_cast<Pending*>(userdata);
    if (p->on_reply) p->on_reply(m);
    p->on_reply = nullptr;
    --p->batch->outstanding_;
    return 0;
  }

  sd_bus* bus_;
  std::deque<Pending> pending_;  // stable addresses for the callbacks
  int outstanding_ = 0;
  bool broken_ = false;
};

bool is_error(sd_bus_message* m) { return sd_bus_message_is_method_error(m, nullptr) > 0; }

std::string error_name(sd_bus_message* m) {
  const sd_bus_error* e = sd_bus_message_get_error(m);
  return e != nullptr && e->name != nullptr ? e->name : "";
}

std::string error_text(sd_bus_message* m) {
  const sd_bus_error* e = sd_bus_message_get_error(m);
  if (e == nullptr) return "error reply";
  return e->message != nullptr ? e->message : (e->name != nullptr ? e->name : "error reply");
}

struct Item {
  std::string path;
  std::string parent;
  std::int32_t index = -1;
  std::int32_t child_count = 0;  // -1 when the toolkit does not say
  bool component = false, text = false, value = false;
  std::string name, description;
  std::uint32_t role = 0;
  std::uint64_t states = 0;
};

// The state words of an "au" being read (the container already entered):
// the first two words, word n holding states 32n to 32n + 31.
std::uint64_t read_state_words(sd_bus_message* m) {
  std::uint64_t states = 0;
  std::uint32_t word = 0;
  int n = 0;
  while (sd_bus_message_read(m, "u", &word) > 0) {
    if (n < 2) states |= static_cast<std::uint64_t>(word) << (32 * n);
    ++n;
  }
  return states;
}

// Reads the interface list of an "as" reply into the item's flags.
void read_interfaces(sd_bus_message* m, Item& item) {
  const char* iface = nullptr;
  while (sd_bus_message_read(m, "s", &iface) > 0) {
    std::string_view i = iface;
    if (i == "org.a11y.atspi.Component") item.component = true;
    if (i == "org.a11y.atspi.Text") item.text = true;
    if (i == "org.a11y.atspi.Value") item.value = true;
  }
}

// The two forms of a GetItems reply: each object with its index in its
// parent and its child count, or (older toolkits, Qt 5 among them) with the
// list of its children in their order.
constexpr const char* kItemsForm = "((so)(so)(so)iiassusau)";
constexpr const char* kItemsFormWithChildren = "((so)(so)(so)a(so)assusau)";

// Parses a GetItems reply in either form; false when it is malformed.
bool parse_items(sd_bus_message* m, std::vector<Item>& items) {
  char type = 0;
  const char* contents = nullptr;
  if (sd_bus_message_peek_type(m, &type, &contents) <= 0 || type != 'a' || contents == nullptr) return false;
  const bool with_children = std::string_view(contents) == kItemsFormWithChildren;
  if (!with_children && std::string_view(contents) != kItemsForm) return false;
  // The older form: each object's children, for their indexes below.
  std::unordered_map<std::string, std::vector<std::string>> children_of;
  if (sd_bus_message_enter_container(m, 'a', contents) <= 0) return false;
  const std::string record(contents + 1, std::strlen(contents) - 2);
  while (sd_bus_message_enter_container(m, 'r', record.c_str()) > 0) {
    Item item;
    const char *bus = nullptr, *path = nullptr, *app_bus = nullptr, *app_path = nullptr,
               *parent_bus = nullptr, *parent_path = nullptr;
    if (sd_bus_message_read(m, "(so)(so)(so)", &bus, &path, &app_bus, &app_path, &parent_bus, &parent_path) <
        0) {
      return false;
    }
    item.path = path;
    item.parent = parent_path;
    if (with_children) {
      std::vector<std::string>& children = children_of[item.path];
      if (sd_bus_message_enter_container(m, 'a', "(so)") <= 0) return false;
      const char *child_bus = nullptr, *child_path = nullptr;
      int r = 0;
      while ((r = sd_bus_message_read(m, "(so)", &child_bus, &child_path)) > 0)
        children.emplace_back(child_path);
      if (r < 0 || sd_bus_message_exit_container(m) < 0) return false;
      item.child_count = static_cast<std::int32_t>(children.size());
    } else if (sd_bus_message_read(m, "ii", &item.index, &item.child_count) < 0) {
      return false;
    }
    if (sd_bus_message_enter_container(m, 'a', "s") <= 0) return false;
    read_interfaces(m, item);
    if (sd_bus_message_exit_container(m) < 0) return false;
    const char *name = nullptr, *description = nullptr;
    if (sd_bus_message_read(m, "sus", &name, &item.role, &description) < 0) return false;
    item.name = text::utf8_lossy(name);
    item.description = text::utf8_lossy(description);
    if (sd_bus_message_enter_container(m, 'a', "u") <= 0) return false;
    item.states = read_state_words(m);
    if (sd_bus_message_exit_container(m) < 0 || sd_bus_message_exit_container(m) < 0) return false;
    items.push_back(std::move(item));
  }
  if (sd_bus_message_exit_container(m) < 0) return false;
  if (with_children) {
    // An object's index is its place in its parent's list of children.
    for (Item& item : items) {
      auto siblings = children_of.find(item.parent);
      if (siblings == children_of.end()) continue;
      auto at = std::find(siblings->second.begin(), siblings->second.end(), item.path);
      if (at != siblings->second.end()) item.index = static_cast<std::int32_t>(at - siblings->second.begin());
    }
  }
  return true;
}

// Builds the object list of an application from its items: children in
// index order (unknown indexes last, in reply order).
std::shared_ptr<AccessibleApplication> build_application(std::uint32_t pid, std::vector<Item>& items,
                                                         const std::string& root_path) {
  auto app = std::make_shared<AccessibleApplication>();
  app->pid = pid;
  std::unordered_map<std::string, std::size_t> by_path;
  app->objects.reserve(items.size());
  for (const Item& item : items) {
    if (item.path == root_path) app->name = item.name;
    if (item.path == root_path || by_path.contains(item.path)) continue;
    by_path.emplace(item.path, app->objects.size());
    AccessibleObject& o = app->objects.emplace_back();
    o.path = item.path;
    o.role = role_name(item.role);
    o.name = item.name;
    o.description = item.description;
    o.states = item.states;
  }
  std::vector<std::pair<std::int64_t, std::size_t>> roots;
  std::vector<std::vector<std::pair<std::int64_t, std::size_t>>> kids(app->objects.size());
  std::size_t seq = 0;
  for (const Item& item : items) {
    auto self = by_path.find(item.path);
    if (item.path == root_path || self == by_path.end()) continue;
    const std::int64_t order =
        item.index >= 0 ? item.index : (std::int64_t{1} << 40) + static_cast<std::int64_t>(seq);
    ++seq;
    if (item.parent == root_path) {
      roots.emplace_back(order, self->second);
    } else if (auto parent = by_path.find(item.parent); parent != by_path.end()) {
      kids[parent->second].emplace_back(order, self->second);
    }
  }
  for (std::size_t i = 0; i < kids.size(); ++i) {
    std::stable_sort(kids[i].begin(), kids[i].end(), [](auto& a, auto& b) { return a.first < b.first; });
    for (auto& [order, child] : kids[i]) app->objects[i].children.push_back(child);
  }
  // Every child of the application object is one of its windows, whatever
  // its role (a plain Qt widget shown as a window is a "filler").
  std::stable_sort(roots.begin(), roots.end(), [](auto& a, auto& b) { return a.first < b.first; });
  for (auto& [order, index] : roots) app->top_levels.push_back(index);
  return app;
}

// The objects within `limits` below the top-level objects.
std::vector<std::size_t> detailed_objects(const AccessibleApplication& app, AccessibleDetailLimits limits) {
  std::vector<std::size_t> out;
  std::vector<bool> seen(app.objects.size(), false);
  std::vector<std::pair<std::size_t, std::size_t>> stack;  // index, depth
  for (std::size_t top : app.top_levels) stack.emplace_back(top, 0);
  while (!stack.empty()) {
    auto [index, depth] = stack.back();
    stack.pop_back();
    if (seen[index]) continue;
    seen[index] = true;
    out.push_back(index);
    if (depth >= limits.max_depth) continue;
    const auto& children = app.objects[index].children;
    const std::size_t count = std::min(children.size(), limits.max_children);
    for (std::size_t i = 0; i < count; ++i) stack.emplace_back(children[i], depth + 1);
  }
  return out;
}

// The objects that the toolkit's cache leaves out: it does not descend into
// a container that manages its descendants (GTK's list boxes, tree views,
// tables), so their rows are missing from GetItems. Such a container (and
// any object whose child count exceeds its cached children) is walked with
// ChildCount and GetChildAtIndex, level by level, every level's calls
// pipelined, within `limits` (levels below the top-level objects, first
// children of each object). The items found are appended to `items`. A
// level that does not finish before the time limit is dropped with the
// levels below it; false only when the connection broke.
bool read_uncached_descendants(sd_bus* bus, const std::string& dest, std::vector<Item>& items,
                               AccessibleDetailLimits limits, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unordered_map<std::string, std::size_t> index_of;
  std::unordered_map<std::string, std::int64_t> cached_children;
  for (std::size_t i = 0; i < items.size(); ++i) {
    index_of.emplace(items[i].path, i);
    if (items[i].path != kRootPath) ++cached_children[items[i].parent];
  }
  // Levels below the application root: top-level objects are at 0.
  std::unordered_map<std::string, std::int64_t> depth{{kRootPath, -1}};
  auto depth_of = [&](const std::string& path) -> std::optional<std::int64_t> {
    std::vector<const std::string*> chain;
    const std::string* at = &path;
    std::int64_t base = 0;
    while (true) {
      if (auto known = depth.find(*at); known != depth.end()) {
        base = known->second;
        break;
      }
      auto it = index_of.find(*at);
      if (it == index_of.end() || chain.size() > items.size()) return std::nullopt;
      chain.push_back(at);
      at = &items[it->second].parent;
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) depth.emplace(**it, ++base);
    return base;
  };

  struct Container {
    std::string path;
    std::int64_t depth = 0;
    std::int32_t count = -1;  // -1: to be asked
  };
  std::vector<Container> level;
  // A toolkit whose cache lists none of the application's top-level objects
  // (Qt 5 answers an empty list) is walked from the application's root.
  if (!cached_children.contains(kRootPath)) level.push_back({kRootPath, -1, -1});
  for (const Item& item : items) {
    if (item.path == kRootPath) continue;
    const bool manages = (item.states >> kStateManagesDescendants) & 1u;
    auto cached = cached_children.find(item.path);
    const std::int64_t have = cached == cached_children.end() ? 0 : cached->second;
    if (!manages && item.child_count <= have) continue;
    auto d = depth_of(item.path);
    if (!d || static_cast<std::uint64_t>(*d) >= limits.max_depth) continue;
    level.push_back({item.path, *d, manages ? -1 : item.child_count});
  }

  while (!level.empty()) {
    // The child counts the cache did not give.
    {
      Batch batch(bus);
      for (Container& c : level) {
        if (c.count >= 0) continue;
        batch.add(
            dest.c_str(), c.path.c_str(), kProperties, "Get",
            [](sd_bus_message* q) { return sd_bus_message_append(q, "ss", kAccessible, "ChildCount"); },
            [&c](sd_bus_message* reply) {
              std::int32_t n = 0;
              if (!is_error(reply) && sd_bus_message_read(reply, "v", "i", &n) >= 0) c.count = n;
            },
            limit);
      }
      const bool done = batch.run(deadline);
      if (batch.broken()) return false;
      if (!done) return true;
    }
    // The children's paths, the first `max_children` of each.
    std::vector<std::vector<std::string>> kids(level.size());
    {
      Batch batch(bus);
      for (std::size_t k = 0; k < level.size(); ++k) {
        const std::size_t n =
            std::min(static_cast<std::size_t>(std::max(level[k].count, 0)), limits.max_children);
        kids[k].resize(n);
        for (std::size_t i = 0; i < n; ++i) {
          batch.add(
              dest.c_str(), level[k].path.c_str(), kAccessible, "GetChildAtIndex",
              [i](sd_bus_message* q) { return sd_bus_message_append(q, "i", static_cast<std::int32_t>(i)); },
              [&dest, &slot = kids[k][i]](sd_bus_message* reply) {
                const char *name = nullptr, *path = nullptr;
                if (!is_error(reply) && sd_bus_message_read(reply, "(so)", &name, &path) >= 0 && name &&
                    path && dest == name) {
                  slot = path;
                }
              },
              limit);
        }
      }
      const bool done = batch.run(deadline);
      if (batch.broken()) return false;
      if (!done) return true;
    }
    // The new children's names, roles, states and interfaces.
    std::vector<Item> fresh;
    std::vector<std::int64_t> fresh_depth;
    for (std::size_t k = 0; k < level.size(); ++k) {
      for (std::size_t i = 0; i < kids[k].size(); ++i) {
        const std::string& path = kids[k][i];
        if (path.empty() || path == kNullPath || path == kRootPath || index_of.contains(path)) continue;
        index_of.emplace(path, SIZE_MAX);
        Item& item = fresh.emplace_back();
        item.path = path;
        item.parent = level[k].path;
        item.index = static_cast<std::int32_t>(i);
        fresh_depth.push_back(level[k].depth + 1);
      }
    }
    {
      Batch batch(bus);
      for (Item& item : fresh) {
        const char* path = item.path.c_str();
        // One Get per property: Qt 5 cannot answer GetAll (its process
        // crashes on it).
        auto get = [](const char* property) {
          return
              [property](sd_bus_message* q) { return sd_bus_message_append(q, "ss", kAccessible, property); };
        };
        auto text_into = [](std::string& field) {
          return [&field](sd_bus_message* reply) {
            const char* text = nullptr;
            if (!is_error(reply) && sd_bus_message_read(reply, "v", "s", &text) >= 0 && text)
              field = text::utf8_lossy(text);
          };
        };
        batch.add(dest.c_str(), path, kProperties, "Get", get("Name"), text_into(item.name), limit);
        batch.add(dest.c_str(), path, kProperties, "Get", get("Description"), text_into(item.description),
                  limit);
        batch.add(
            dest.c_str(), path, kProperties, "Get", get("ChildCount"),
            [&item](sd_bus_message* reply) {
              if (!is_error(reply)) sd_bus_message_read(reply, "v", "i", &item.child_count);
            },
            limit);
        batch.add(
            dest.c_str(), path, kAccessible, "GetRole", {},
            [&item](sd_bus_message* reply) {
              if (!is_error(reply)) sd_bus_message_read(reply, "u", &item.role);
            },
            limit);
        batch.add(
            dest.c_str(), path, kAccessible, "GetState", {},
            [&item](sd_bus_message* reply) {
              if (!is_error(reply) && sd_bus_message_enter_container(reply, 'a', "u") > 0)
                item.states = read_state_words(reply);
            },
            limit);
        batch.add(
            dest.c_str(), path, kAccessible, "GetInterfaces", {},
            [&item](sd_bus_message* reply) {
              if (!is_error(reply) && sd_bus_message_enter_container(reply, 'a', "s") > 0)
                read_interfaces(reply, item);
            },
            limit);
      }
      const bool done = batch.run(deadline);
      if (batch.broken()) return false;
      if (!done) return true;
    }
    std::vector<Container> next;
    for (std::size_t f = 0; f < fresh.size(); ++f) {
      if (fresh[f].child_count > 0 && static_cast<std::uint64_t>(fresh_depth[f]) < limits.max_depth)
        next.push_back({fresh[f].path, fresh_depth[f], fresh[f].child_count});
      items.push_back(std::move(fresh[f]));
    }
    level = std::move(next);
  }
  return true;
}

class AtspiAccessibility final : public Accessibility {
 public:
  Status connect() override {
    std::lock_guard lock(mutex_);
    return connect_locked();
  }

  std::map<std::uint32_t, Result<std::shared_ptr<const AccessibleApplication>>> read_applications(
      const std::vector<std::uint32_t>& pids, std::chrono::milliseconds limit,
      AccessibleDetailLimits details) override {
    std::map<std::uint32_t, Result<std::shared_ptr<const AccessibleApplication>>> out;
    std::lock_guard lock(mutex_);
    // A connection to a bus that has gone since (a restarted session) is
    // seen only when used: then one new connection is tried.
    for (int attempt = 0;; ++attempt) {
      const bool fresh = !bus_;
      Status connected = connect_locked();
      if (!connected) {
        for (std::uint32_t pid : pids) out.emplace(pid, std::unexpected(connected.error()));
        return out;
      }
      out.clear();
      auto result = read_locked(pids, limit, details, out);
      if (result) return out;
      bus_.reset();
      if (attempt == 0 && !fresh) continue;
      for (std::uint32_t pid : pids) {
        if (!out.contains(pid)) out.emplace(pid, std::unexpected(result.error()));
      }
      return out;
    }
  }

  Result<AccessibleDesktop> read_desktop(std::chrono::milliseconds limit) override {
    return with_bus([&]() -> Result<AccessibleDesktop> {
      AccessibleDesktop desktop;
      JUVO_ASSIGN_OR_RETURN(auto registered, registry_applications(limit));
      for (auto& [name, pid] : registered) {
        if (pid != 0) desktop.application_pids.push_back(pid);
      }
      auto name = call(bus_.get(), kRegistry, kRootPath, kProperties, "Get", limit,
                       [](sd_bus_message* q) { return sd_bus_message_append(q, "ss", kAccessible, "Name"); });
      const char* text = nullptr;
      if (name && sd_bus_message_read(name->get(), "v", "s", &text) >= 0 && text) {
        desktop.name = text::utf8_lossy(text);
      }
      auto role = call(bus_.get(), kRegistry, kRootPath, kAccessible, "GetRole", limit);
      std::uint32_t number = 0;
      if (role && sd_bus_message_read(role->get(), "u", &number) >= 0) desktop.role = role_name(number);
      return desktop;
    });
  }

  Result<AccessibleObjectState> read_object_state(const AccessibleApplication& app, std::size_t index,
                                                  std::chrono::milliseconds limit) override {
    if (index >= app.objects.size()) return fail(ErrorCode::InvalidArgument, "no such object");
    const std::string& path = app.objects[index].path;
    return with_bus([&]() -> Result<AccessibleObjectState> {
      AccessibleObjectState state;
      std::optional<Error> failure;
      bool gone = false;
      Batch batch(bus_.get());
      auto note_error = [&](sd_bus_message* reply) {
        const std::string name = error_name(reply);
        if (name == SD_BUS_ERROR_UNKNOWN_OBJECT || name == SD_BUS_ERROR_UNKNOWN_METHOD ||
            name == SD_BUS_ERROR_SERVICE_UNKNOWN || name == SD_BUS_ERROR_NAME_HAS_NO_OWNER ||
            name == "org.freedesktop.DBus.Error.UnknownInterface") {
          gone = true;
        } else if (!failure) {
          failure = Error(ErrorCode::Unavailable, error_text(reply));
        }
      };
      batch.add(
          app.bus_name.c_str(), path.c_str(), kAccessible, "GetState", {},
          [&](sd_bus_message* reply) {
            if (is_error(reply)) return note_error(reply);
            if (sd_bus_message_enter_container(reply, 'a', "u") <= 0) return;
            state.states = read_state_words(reply);
          },
          limit);
      batch.add(
          app.bus_name.c_str(), path.c_str(), kProperties, "Get",
          [](sd_bus_message* q) { return sd_bus_message_append(q, "ss", kAccessible, "Name"); },
          [&](sd_bus_message* reply) {
            const char* name = nullptr;
            if (is_error(reply)) return note_error(reply);
            if (sd_bus_message_read(reply, "v", "s", &name) >= 0 && name) state.name = text::utf8_lossy(name);
          },
          limit);
      batch.add(
          app.bus_name.c_str(), path.c_str(), "org.a11y.atspi.Component", "GetExtents",
          [](sd_bus_message* q) { return sd_bus_message_append(q, "u", 0u); },
          [&](sd_bus_message* reply) {
            AccessibleExtents e;
            if (!is_error(reply) &&
                sd_bus_message_read(reply, "(iiii)", &e.x, &e.y, &e.width, &e.height) >= 0)
              state.extents = e;
          },
          limit);
      batch.add(
          app.bus_name.c_str(), path.c_str(), kAccessible, "GetIndexInParent", {},
          [&](sd_bus_message* reply) {
            std::int32_t at = -1;
            if (!is_error(reply) && sd_bus_message_read(reply, "i", &at) >= 0 && at >= 0)
              state.index_in_parent = at;
          },
          limit);
      if (!batch.run(std::chrono::steady_clock::now() + limit)) {
        if (batch.broken()) return fail(ErrorCode::Unavailable, "accessibility bus connection lost");
        return fail(ErrorCode::Timeout, fmt::format("application {} did not answer in time", app.bus_name));
      }
      if (gone || ((state.states >> kStateDefunct) & 1u)) {
        return fail(ErrorCode::NotFound, fmt::format("object {} no longer exists", path));
      }
      if (failure) return std::unexpected(*failure);
      return state;
    });
  }

  Result<std::vector<std::string>> action_names(const AccessibleApplication& app, std::size_t index,
                                                std::chrono::milliseconds limit) override {
    if (index >= app.objects.size()) return fail(ErrorCode::InvalidArgument, "no such object");
    const std::string& path = app.objects[index].path;
    return with_bus([&]() -> Result<std::vector<std::string>> {
      // GetActions answers localized names; the toolkit's own names come
      // from GetName, one call per action, pipelined.
      auto count = call(bus_.get(), app.bus_name.c_str(), path.c_str(), kProperties, "Get", limit,
                        [](sd_bus_message* q) {
                          return sd_bus_message_append(q, "ss", "org.a11y.atspi.Action", "NActions");
                        });
      if (!count) {
        // An object without the interface has no actions.
        if (count.error().code() == ErrorCode::Timeout) return std::unexpected(count.error());
        return std::vector<std::string>{};
      }
      std::int32_t n = 0;
      if (sd_bus_message_read(count->get(), "v", "i", &n) < 0)
        return fail(ErrorCode::Protocol, "malformed NActions reply");
      std::vector<std::string> names(static_cast<std::size_t>(std::max(n, 0)));
      std::optional<Error> failure;
      Batch batch(bus_.get());
      for (std::int32_t i = 0; i < n; ++i) {
        batch.add(
            app.bus_name.c_str(), path.c_str(), "org.a11y.atspi.Action", "GetName",
            [i](sd_bus_message* q) { return sd_bus_message_append(q, "i", i); },
            [&names, &failure, i](sd_bus_message* reply) {
              const char* name = nullptr;
              if (is_error(reply)) {
                if (!failure) failure = Error(ErrorCode::Unavailable, error_text(reply));
              } else if (sd_bus_message_read(reply, "s", &name) >= 0 && name != nullptr) {
                names[static_cast<std::size_t>(i)] = name;
              }
            },
            limit);
      }
      if (!batch.run(std::chrono::steady_clock::now() + limit)) {
        if (batch.broken()) return fail(ErrorCode::Unavailable, "accessibility bus connection lost");
        return fail(ErrorCode::Timeout, fmt::format("application {} did not answer in time", app.bus_name));
      }
      if (failure) return std::unexpected(*failure);
      return names;
    });
  }

  Result<bool> do_action(const AccessibleApplication& app, std::size_t index, std::int32_t action,
                         std::chrono::milliseconds limit) override {
    if (index >= app.objects.size()) return fail(ErrorCode::InvalidArgument, "no such object");
    const std::string& path = app.objects[index].path;
    return with_bus([&]() -> Result<bool> {
      JUVO_ASSIGN_OR_RETURN(
          auto reply,
          call(bus_.get(), app.bus_name.c_str(), path.c_str(), "org.a11y.atspi.Action", "DoAction", limit,
               [action](sd_bus_message* q) { return sd_bus_message_append(q, "i", action); }));
      return read_bool_reply(reply.get());
    });
  }

  Result<bool> scroll_to(const AccessibleApplication& app, std::size_t index,
                         std::chrono::milliseconds limit) override {
    return component_call(app, index, "ScrollTo", kScrollAnywhere, limit);
  }

  Result<bool> grab_focus(const AccessibleApplication& app, std::size_t index,
                          std::chrono::milliseconds limit) override {
    return component_call(app, index, "GrabFocus", std::nullopt, limit);
  }

  Result<std::vector<std::string>> objects_at_point(const AccessibleApplication& app, std::size_t index,
                                                    std::int32_t x, std::int32_t y,
                                                    std::chrono::milliseconds limit) override {
    if (index >= app.objects.size()) return fail(ErrorCode::InvalidArgument, "no such object");
    // Each object answers the child under the point: asked level by level,
    // within the application, down to the deepest.
    constexpr int kMostLevels = 64;
    constexpr std::uint32_t kScreenCoordinates = 0;
    return with_bus([&]() -> Result<std::vector<std::string>> {
      std::vector<std::string> chain;
      std::string at = app.objects[index].path;
      for (int level = 0; level < kMostLevels; ++level) {
        JUVO_ASSIGN_OR_RETURN(auto reply,
                              call(bus_.get(), app.bus_name.c_str(), at.c_str(), "org.a11y.atspi.Component",
                                   "GetAccessibleAtPoint", limit, [&](sd_bus_message* q) {
                                     return sd_bus_message_append(q, "iiu", x, y, kScreenCoordinates);
                                   }));
        const char* name = nullptr;
        const char* path = nullptr;
        if (sd_bus_message_read(reply.get(), "(so)", &name, &path) < 0 || path == nullptr)
          return fail(ErrorCode::Protocol, "malformed reply");
        const std::string_view child(path);
        if (child.empty() || child == kNullPath || child == at || name == nullptr || app.bus_name != name)
          break;
        at = child;
        chain.push_back(at);
      }
      return chain;
    });
  }

 private:
  // The AT-SPI scroll type that lets the toolkit put the object anywhere in
  // view.
  static constexpr std::uint32_t kScrollAnywhere = 6;

  static Result<bool> read_bool_reply(sd_bus_message* reply) {
    int done = 0;
    if (sd_bus_message_read(reply, "b", &done) < 0) return fail(ErrorCode::Protocol, "malformed reply");
    return done != 0;
  }

  // A Component method answering a boolean, with one uint argument when
  // given.
  Result<bool> component_call(const AccessibleApplication& app, std::size_t index, const char* method,
                              std::optional<std::uint32_t> argument, std::chrono::milliseconds limit) {
    if (index >= app.objects.size()) return fail(ErrorCode::InvalidArgument, "no such object");
    const std::string& path = app.objects[index].path;
    return with_bus([&]() -> Result<bool> {
      JUVO_ASSIGN_OR_RETURN(
          auto reply, call(bus_.get(), app.bus_name.c_str(), path.c_str(), "org.a11y.atspi.Component", method,
                           limit, [argument](sd_bus_message* q) {
                             return argument ? sd_bus_message_append(q, "u", *argument) : 0;
                           }));
      return read_bool_reply(reply.get());
    });
  }

  Result<std::string> bus_address() {
    if (auto address = env::get_non_empty("AT_SPI_BUS_ADDRESS")) return *address;
    if (env::get_non_empty("DISPLAY")) {
      std::lock_guard lock(x11_.mutex());
      if (Display* d = x11_.display()) {
        x11::ErrorTrap trap(d);
        auto property = x11::get_bytes(d, DefaultRootWindow(d), x11_.atom("AT_SPI_BUS"), XA_STRING);
        if (property && !property->empty()) return *property;
      }
    }
    auto session = env::get_non_empty("DBUS_SESSION_BUS_ADDRESS");
    if (!session) return fail(ErrorCode::Unavailable, "no session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
    auto bus = open_bus(*session);
    if (!bus) return failf(ErrorCode::Unavailable, "no session bus: {}", bus.error().message());
    auto reply = call(bus->get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", 2s);
    if (!reply) return failf(ErrorCode::Unavailable, "no accessibility bus: {}", reply.error().message());
    const char* address = nullptr;
    if (sd_bus_message_read(reply->get(), "s", &address) < 0 || address == nullptr || *address == '\0') {
      return fail(ErrorCode::Unavailable, "no accessibility bus: empty address");
    }
    return std::string(address);
  }

  Status connect_locked() {
    if (bus_ && sd_bus_is_open(bus_.get()) > 0) return {};
    bus_.reset();
    JUVO_ASSIGN_OR_RETURN(std::string address, bus_address());
    auto bus = open_bus(address);
    if (!bus) return failf(ErrorCode::Unavailable, "no accessibility bus: {}", bus.error().message());
    auto registered =
        call(bus->get(), kRegistry, "/org/a11y/atspi/registry", "org.a11y.atspi.Registry", "RegisterEvent",
             2s, [](sd_bus_message* m) { return sd_bus_message_append(m, "s", "object:children-changed"); });
    if (!registered)
      return failf(ErrorCode::Unavailable, "registry not answering: {}", registered.error().message());
    bus_ = std::move(*bus);
    connected_at_ = std::chrono::steady_clock::now();
    return {};
  }

  using Out = std::map<std::uint32_t, Result<std::shared_ptr<const AccessibleApplication>>>;

  // The registry's applications in its order: bus name and process id (0
  // when the bus could not tell).
  Result<std::vector<std::pair<std::string, std::uint32_t>>> registry_applications(
      std::chrono::milliseconds limit) {
    sd_bus* bus = bus_.get();
    auto children = call(bus, kRegistry, kRootPath, kAccessible, "GetChildren", limit);
    if (!children)
      return failf(children.error().code(), "registry not answering: {}", children.error().message());
    std::vector<std::pair<std::string, std::uint32_t>> out;
    sd_bus_message* m = children->get();
    if (sd_bus_message_enter_container(m, 'a', "(so)") > 0) {
      const char *name = nullptr, *path = nullptr;
      while (sd_bus_message_read(m, "(so)", &name, &path) > 0) out.emplace_back(name, 0);
    }
    Batch batch(bus);
    for (auto& entry : out) {
      batch.add(
          "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "GetConnectionUnixProcessID",
          [&](sd_bus_message* q) { return sd_bus_message_append(q, "s", entry.first.c_str()); },
          [&entry](sd_bus_message* reply) {
            std::uint32_t pid = 0;
            if (!is_error(reply) && sd_bus_message_read(reply, "u", &pid) >= 0) entry.second = pid;
          },
          limit);
    }
    batch.run(std::chrono::steady_clock::now() + limit);
    if (batch.broken()) return fail(ErrorCode::Unavailable, "accessibility bus connection lost");
    return out;
  }

  // Runs `body` with a connection, trying one new connection when the old
  // one has gone.
  template <class F>
  auto with_bus(F body) -> decltype(body()) {
    std::lock_guard lock(mutex_);
    for (int attempt = 0;; ++attempt) {
      const bool fresh = !bus_;
      Status connected = connect_locked();
      if (!connected) return std::unexpected(connected.error());
      auto result = body();
      if (result || attempt > 0 || fresh || sd_bus_is_open(bus_.get()) > 0) return result;
      bus_.reset();
    }
  }

  Status read_locked(const std::vector<std::uint32_t>& pids, std::chrono::milliseconds limit,
                     AccessibleDetailLimits details, Out& out) {
    sd_bus* bus = bus_.get();
    const std::set<std::uint32_t> wanted(pids.begin(), pids.end());
    // The applications on the bus and their processes.
    JUVO_ASSIGN_OR_RETURN(auto registered, registry_applications(limit));
    std::map<std::uint32_t, std::string> bus_of;
    for (auto& [name, pid] : registered) {
      if (wanted.contains(pid)) bus_of.emplace(pid, name);
    }
    for (std::uint32_t pid : wanted) {
      if (!bus_of.contains(pid)) {
        out.emplace(pid,
                    fail(ErrorCode::NotFound, fmt::format("process {} has no accessible application", pid)));
      }
    }
    // Every object of every application in one call each.
    struct AppRead {
      std::uint32_t pid;
      std::string bus_name;
      std::vector<Item> items;
      std::optional<Error> error;
      bool answered = false;
      bool retry = false;
      std::string toolkit;
      std::shared_ptr<AccessibleApplication> app;
    };
    std::vector<AppRead> reads;
    for (auto& [pid, name] : bus_of) reads.push_back(AppRead{pid, name, {}, {}, false, false, {}, {}});
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      Batch batch(bus);
      for (AppRead& r : reads) {
        if (r.answered && !r.retry) continue;
        r.answered = r.retry = false;
        r.items.clear();
        batch.add(
            r.bus_name.c_str(), "/org/a11y/atspi/cache", "org.a11y.atspi.Cache", "GetItems", {},
            [&r](sd_bus_message* reply) {
              r.answered = true;
              if (is_error(reply)) {
                const std::string name = error_name(reply);
                // A toolkit publishes its cache once it has seen our
                // listener, shortly after the connection was made.
                r.retry = name == SD_BUS_ERROR_UNKNOWN_METHOD || name == SD_BUS_ERROR_UNKNOWN_OBJECT ||
                          name == "org.freedesktop.DBus.Error.UnknownInterface";
                r.error = Error(name == SD_BUS_ERROR_TIMEOUT ? ErrorCode::Timeout : ErrorCode::Unavailable,
                                error_text(reply));
              } else if (!parse_items(reply, r.items)) {
                r.error = Error(ErrorCode::Protocol, "malformed GetItems reply");
              } else {
                r.error.reset();
              }
            },
            limit);
        batch.add(
            r.bus_name.c_str(), kRootPath, kProperties, "Get",
            [](sd_bus_message* q) {
              return sd_bus_message_append(q, "ss", "org.a11y.atspi.Application", "ToolkitName");
            },
            [&r](sd_bus_message* reply) {
              const char* toolkit = nullptr;
              if (!is_error(reply) && sd_bus_message_read(reply, "v", "s", &toolkit) >= 0 && toolkit)
                r.toolkit = toolkit;
            },
            limit);
      }
      batch.run(deadline);
      if (batch.broken()) return fail(ErrorCode::Unavailable, "accessibility bus connection lost");
      const bool again = std::any_of(reads.begin(), reads.end(), [](const AppRead& r) { return r.retry; }) &&
                         std::chrono::steady_clock::now() - connected_at_ < 2s &&
                         std::chrono::steady_clock::now() < deadline;
      if (!again) break;
      std::this_thread::sleep_for(50ms);
    }
    // The rows behind containers that manage their descendants.
    for (AppRead& r : reads) {
      if (!r.answered || r.error) continue;
      if (!read_uncached_descendants(bus, r.bus_name, r.items, details, limit))
        return fail(ErrorCode::Unavailable, "accessibility bus connection lost");
    }
    // Extents, ids, texts and values of every object, pipelined together.
    {
      Batch batch(bus);
      for (AppRead& r : reads) {
        if (!r.answered) {
          r.error =
              Error(ErrorCode::Timeout, fmt::format("application {} did not answer in time", r.bus_name));
          continue;
        }
        if (r.error) continue;
        r.app = build_application(r.pid, r.items, kRootPath);
        r.app->toolkit = r.toolkit;
        r.app->bus_name = r.bus_name;
        std::unordered_map<std::string, const Item*> item_of;
        for (const Item& item : r.items) item_of.emplace(item.path, &item);
        for (std::size_t index : detailed_objects(*r.app, details)) {
          AccessibleObject& o = r.app->objects[index];
          const Item& item = *item_of.at(o.path);
          const char* dest = r.bus_name.c_str();
          const char* path = o.path.c_str();
          if (item.component) {
            batch.add(
                dest, path, "org.a11y.atspi.Component", "GetExtents",
                [](sd_bus_message* q) { return sd_bus_message_append(q, "u", 0u); },
                [&o](sd_bus_message* reply) {
                  AccessibleExtents e;
                  if (!is_error(reply) &&
                      sd_bus_message_read(reply, "(iiii)", &e.x, &e.y, &e.width, &e.height) >= 0) {
                    o.extents = e;
                  }
                },
                limit);
          }
          batch.add(
              dest, path, kProperties, "Get",
              [](sd_bus_message* q) { return sd_bus_message_append(q, "ss", kAccessible, "AccessibleId"); },
              [&o](sd_bus_message* reply) {
                const char* id = nullptr;
                if (!is_error(reply) && sd_bus_message_read(reply, "v", "s", &id) >= 0 && id)
                  o.accessible_id = id;
              },
              limit);
          if (item.text && wants_text(o.role, o.states)) {
            batch.add(
                dest, path, "org.a11y.atspi.Text", "GetText",
                [](sd_bus_message* q) {
                  return sd_bus_message_append(q, "ii", 0, static_cast<std::int32_t>(kMaxTextChars));
                },
                [&o](sd_bus_message* reply) {
                  const char* t = nullptr;
                  if (!is_error(reply) && sd_bus_message_read(reply, "s", &t) >= 0 && t) {
                    o.text = text::truncate_chars(text::utf8_lossy(t), kMaxTextChars);
                  }
                },
                limit);
          }
          if (item.value) {
            batch.add(
                dest, path, kProperties, "Get",
                [](sd_bus_message* q) {
                  return sd_bus_message_append(q, "ss", "org.a11y.atspi.Value", "CurrentValue");
                },
                [&o](sd_bus_message* reply) {
                  double v = 0;
                  if (!is_error(reply) && sd_bus_message_read(reply, "v", "d", &v) >= 0) o.value = v;
                },
                limit);
          }
        }
      }
      const bool done = batch.run(std::chrono::steady_clock::now() + limit);
      if (batch.broken()) return fail(ErrorCode::Unavailable, "accessibility bus connection lost");
      if (!done) {
        for (AppRead& r : reads) {
          if (!r.error)
            r.error =
                Error(ErrorCode::Timeout, fmt::format("application {} did not answer in time", r.bus_name));
        }
      }
    }
    for (AppRead& r : reads) {
      if (r.error) {
        out.emplace(r.pid, std::unexpected(*r.error));
      } else {
        out.emplace(r.pid, std::shared_ptr<const AccessibleApplication>(std::move(r.app)));
      }
    }
    return {};
  }

  std::mutex mutex_;
  BusPtr bus_;
  std::chrono::steady_clock::time_point connected_at_;
  x11::Connection x11_;
};

std::atomic<Accessibility*> g_installed{nullptr};

}  // namespace

Accessibility& accessibility() {
  static AtspiAccessibility system;
  Accessibility* installed = g_installed.load();
  return installed != nullptr ? *installed : system;
}

void set_accessibility(Accessibility* facility) { g_installed.store(facility); }

}  // namespace torvik::platform
