#pragma once

// The desktop's accessibility trees: for a process, a snapshot of every
// accessible object of its application (role, name, description, states,
// screen extents, accessible id, and the text of editable text, document and
// terminal objects), read in a few bulk calls with time limits.
//
// Linux: AT-SPI2 on the accessibility bus. The bus address is
// AT_SPI_BUS_ADDRESS from the environment map, else the AT_SPI_BUS property of
// the X root window, else org.a11y.Bus.GetAddress on the session bus. The
// connection registers one event listener with the registry so that toolkits
// keep their object cache; no desktop setting is changed.
//
// The installed Accessibility may be replaced (fake/ has an in-memory one).
// Every call is thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utils/result.h"

namespace torvik::platform {

// Bits of AccessibleObject::states (the AT-SPI state numbers).
enum AccessibleState : unsigned {
  kStateActive = 1,
  kStateDefunct = 6,
  kStateEnabled = 8,
  kStateFocusable = 11,
  kStateFocused = 12,
  kStateModal = 16,
  kStateSensitive = 24,
  kStateShowing = 25,
};

// x, y, width, height in screen pixels.
struct AccessibleExtents {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

struct AccessibleObject {
  std::string path;  // the object's path on the bus
  std::string role;  // the AT-SPI role name: "push button", "frame", ...
  std::string name;
  std::string description;
  std::string accessible_id;
  std::uint64_t states = 0;  // bit n set: state n
  std::optional<AccessibleExtents> extents;
  std::optional<std::string> text;    // editable text, document and terminal objects; <= 400 characters
  std::optional<double> value;        // the Value interface's current value
  std::vector<std::size_t> children;  // indexes into AccessibleApplication::objects, in child order

  bool has_state(AccessibleState state) const { return (states >> state) & 1u; }
};

struct AccessibleApplication {
  std::uint32_t pid = 0;
  std::string toolkit;   // "gtk", ...
  std::string name;      // the application object's name
  std::string bus_name;  // where the application answers (for calls on its objects)
  std::vector<AccessibleObject> objects;
  // The application's top-level objects: every child of the application
  // object (frames, windows, dialogs, and windows of any other role, such as
  // a plain Qt widget's "filler"), in child order.
  std::vector<std::size_t> top_levels;
};

// Which objects get their details (extents, accessible id, text, value):
// those at most `max_depth` levels below a top-level object (which is level
// 0) and among the first `max_children` children of their parent. The other
// objects are listed without details. Objects that the toolkit does not
// publish in bulk (the rows of a container that manages its descendants,
// such as a GTK list box) are read one by one, and only within these
// limits.
struct AccessibleDetailLimits {
  std::size_t max_depth = SIZE_MAX;
  std::size_t max_children = SIZE_MAX;
};

// The desktop object of the registry and the applications below it.
struct AccessibleDesktop {
  std::string name;
  std::string role;
  std::vector<std::uint32_t> application_pids;  // in the registry's order
};

// The live state of one object, read again after its snapshot.
struct AccessibleObjectState {
  std::string name;
  std::uint64_t states = 0;
  std::optional<AccessibleExtents> extents;
  // Its place among its parent's children (a row's place in its list);
  // nullopt where the facility does not tell.
  std::optional<std::int32_t> index_in_parent = std::nullopt;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;

  // Connects to the accessibility bus (once; later calls reuse the
  // connection). Unavailable with the reason: no session bus, no
  // accessibility bus, registry not answering.
  virtual Status connect() = 0;

  // Snapshots of the applications of `pids`, read together. A process
  // without an application on the bus maps to NotFound, one that did not
  // answer within `limit` (per bulk call) to Timeout.
  virtual std::map<std::uint32_t, Result<std::shared_ptr<const AccessibleApplication>>> read_applications(
      const std::vector<std::uint32_t>& pids, std::chrono::milliseconds limit,
      AccessibleDetailLimits details) = 0;
  std::map<std::uint32_t, Result<std::shared_ptr<const AccessibleApplication>>> read_applications(
      const std::vector<std::uint32_t>& pids) {
    return read_applications(pids, std::chrono::seconds(2), {});
  }

  // The desktop object with the processes of its applications.
  virtual Result<AccessibleDesktop> read_desktop(std::chrono::milliseconds limit) = 0;

  // The current name, states and extents of object `index` of `app` (a
  // snapshot read earlier). NotFound when the object is gone (or defunct).
  virtual Result<AccessibleObjectState> read_object_state(const AccessibleApplication& app, std::size_t index,
                                                          std::chrono::milliseconds limit) = 0;

  // The names of the object's actions (the Action interface), in order;
  // empty when it has none.
  virtual Result<std::vector<std::string>> action_names(const AccessibleApplication& app, std::size_t index,
                                                        std::chrono::milliseconds limit) = 0;
  // Performs action number `action` of the object; false when the toolkit
  // answers that it did not.
  virtual Result<bool> do_action(const AccessibleApplication& app, std::size_t index, std::int32_t action,
                                 std::chrono::milliseconds limit) = 0;

  // Asks the toolkit to scroll the object's containers until it is in view
  // (Component.ScrollTo, anywhere); false when the toolkit answers that it
  // did not (GTK 3 widgets do not scroll on request).
  virtual Result<bool> scroll_to(const AccessibleApplication& app, std::size_t index,
                                 std::chrono::milliseconds limit) = 0;
  // Gives the object the keyboard focus (Component.GrabFocus); false when
  // the toolkit answers that it did not.
  virtual Result<bool> grab_focus(const AccessibleApplication& app, std::size_t index,
                                  std::chrono::milliseconds limit) = 0;

  // The paths of the objects under the screen point (x, y), asked from
  // object `index` of `app` down (Component.GetAccessibleAtPoint, level by
  // level): its child there first, the deepest last; empty when none of its
  // objects lies there. Unavailable where the facility cannot tell.
  virtual Result<std::vector<std::string>> objects_at_point(const AccessibleApplication& app,
                                                            std::size_t index, std::int32_t x, std::int32_t y,
                                                            std::chrono::milliseconds limit) {
    (void)app;
    (void)index;
    (void)x;
    (void)y;
    (void)limit;
    return fail(ErrorCode::Unavailable, "the object at a point is not known here");
  }
};

// The installed facility (by default the system's).
Accessibility& accessibility();
// Installs `facility` (not owned; nullptr restores the system's).
void set_accessibility(Accessibility* facility);

}  // namespace torvik::platform
