#pragma once

// sd-bus connections and blocking method calls with a time limit, shared by
// the Linux facilities that speak D-Bus (accessibility, file manager).
// Internal to the Linux platform layer. An sd-bus connection is not
// thread-safe: its owner uses it under a mutex or on one thread.

#include <systemd/sd-bus.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "utils/result.h"

namespace torvik::platform::dbus {

struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;

struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;

// The text of an sd-bus (negative) or errno (positive) error number.
std::string errno_text(int r);

// A client connection to the bus at `address`; Unavailable when it cannot
// be opened.
Result<BusPtr> open_bus(const std::string& address);

// A blocking call with a limit: the reply, or the error's text (Timeout
// when the limit passed, else Unavailable; Io when the message cannot be
// built). `append` adds the arguments. With `error_name`, a D-Bus error
// reply's name (org.freedesktop.DBus.Error.ServiceUnknown, ...) is stored
// there; it stays empty for other failures.
Result<MessagePtr> call(sd_bus* bus, const char* dest, const char* path, const char* iface,
                        const char* member, std::chrono::microseconds limit,
                        const std::function<int(sd_bus_message*)>& append = {},
                        std::string* error_name = nullptr);

}  // namespace torvik::platform::dbus
