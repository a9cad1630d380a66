#include "platform/linux/sd_bus_call.h"

#include <cerrno>
#include <cstring>

namespace torvik::platform::dbus {

std::string errno_text(int r) { return std::strerror(r < 0 ? -r : r); }

Result<BusPtr> open_bus(const std::string& address) {
  sd_bus* raw = nullptr;
  int r = sd_bus_new(&raw);
  if (r < 0) return failf(ErrorCode::Unavailable, "{}", errno_text(r));
  BusPtr bus(raw);
  if ((r = sd_bus_set_address(raw, address.c_str())) < 0 || (r = sd_bus_set_bus_client(raw, 1)) < 0 ||
      (r = sd_bus_start(raw)) < 0) {
    return failf(ErrorCode::Unavailable, "{}", errno_text(r));
  }
  return bus;
}

Result<MessagePtr> call(sd_bus* bus, const char* dest, const char* path, const char* iface,
                        const char* member, std::chrono::microseconds limit,
                        const std::function<int(sd_bus_message*)>& append, std::string* error_name) {
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus, &m, dest, path, iface, member);
  if (r < 0) return failf(ErrorCode::Io, "{}", errno_text(r));
  MessagePtr msg(m);
  if (append && (r = append(m)) < 0) return failf(ErrorCode::Io, "{}", errno_text(r));
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call(bus, m, static_cast<std::uint64_t>(limit.count()), &error, &reply);
  if (r < 0) {
    std::string text = error.message != nullptr ? error.message : errno_text(r);
    const bool timeout = error.name != nullptr && std::strcmp(error.name, SD_BUS_ERROR_TIMEOUT) == 0;
    if (error_name != nullptr && error.name != nullptr) *error_name = error.name;
    sd_bus_error_free(&error);
    return fail(timeout || r == -ETIMEDOUT ? ErrorCode::Timeout : ErrorCode::Unavailable, text);
  }
  return MessagePtr(reply);
}

}  // namespace torvik::platform::dbus
