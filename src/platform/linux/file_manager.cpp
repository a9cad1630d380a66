#include "platform/file_manager.h"

#include <chrono>

#include "platform/environment.h"
#include "platform/linux/sd_bus_call.h"

namespace torvik::platform {
namespace {

using namespace std::chrono_literals;

// Generous: the bus may have to start the file manager first.
constexpr auto kCallLimit = 10s;

Status call_file_manager(const char* member, const std::vector<std::string>& uris) {
  auto address = env::get_non_empty("DBUS_SESSION_BUS_ADDRESS");
  if (!address) return fail(ErrorCode::Unavailable, "no session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
  JUVO_ASSIGN_OR_RETURN(dbus::BusPtr bus, dbus::open_bus(*address));
  std::string error_name;
  auto reply = dbus::call(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", member, kCallLimit,
      [&uris](sd_bus_message* m) {
        int r = sd_bus_message_open_container(m, 'a', "s");
        for (const std::string& uri : uris) {
          if (r >= 0) r = sd_bus_message_append(m, "s", uri.c_str());
        }
        if (r >= 0) r = sd_bus_message_close_container(m);
        if (r >= 0) r = sd_bus_message_append(m, "s", "");
        return r;
      },
      &error_name);
  if (reply) return {};
  // A name nobody owns or can start: there is no file manager.
  const bool absent = error_name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
                      error_name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
                      error_name == "org.freedesktop.DBus.Error.Spawn.ServiceNotFound";
  return fail(absent ? ErrorCode::Unavailable : ErrorCode::Io, reply.error().message());
}

}  // namespace

Status show_folders(const std::vector<std::string>& uris) { return call_file_manager("ShowFolders", uris); }

Status show_items(const std::vector<std::string>& uris) { return call_file_manager("ShowItems", uris); }

}  // namespace torvik::platform
