// Desktop services for the window shell's display tests, on the session bus:
// a StatusNotifierWatcher (org.kde.StatusNotifierWatcher) and a notification
// server (org.freedesktop.Notifications). Prints one line per call on
// standard output; reads commands on standard input:
//   click <label>   sends the dbusmenu "clicked" Event for the registered
//                   item's menu entry with that label
//   secondary       calls the item's SecondaryActivate
// Prints "ready" once both names are owned.

#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

namespace {

sd_bus* g_bus = nullptr;
std::string g_item_service;
std::string g_item_path;
unsigned g_next_notification = 1;

void say(const std::string& line) { std::cout << line << std::endl; }

int register_item(sd_bus_message* m, void*, sd_bus_error*) {
  const char* arg = nullptr;
  if (int r = sd_bus_message_read(m, "s", &arg); r < 0) return r;
  g_item_service = sd_bus_message_get_sender(m);
  g_item_path = arg[0] == '/' ? arg : "/StatusNotifierItem";
  if (arg[0] != '/') g_item_service = arg;
  say("watcher register " + g_item_service + " " + g_item_path);
  sd_bus_emit_signal(g_bus, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                     "StatusNotifierItemRegistered", "s", (g_item_service + g_item_path).c_str());
  return sd_bus_reply_method_return(m, "");
}

int register_host(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

int get_items(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  if (g_item_service.empty()) return sd_bus_message_append(reply, "as", 0);
  return sd_bus_message_append(reply, "as", 1, (g_item_service + g_item_path).c_str());
}
int get_true(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "b", 1);
}
int get_zero(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "i", 0);
}

const sd_bus_vtable kWatcher[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", register_item, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", register_host, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", get_items, 0, 0),
    SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", get_true, 0, 0),
    SD_BUS_PROPERTY("ProtocolVersion", "i", get_zero, 0, 0),
    SD_BUS_SIGNAL("StatusNotifierItemRegistered", "s", 0),
    SD_BUS_SIGNAL("StatusNotifierItemUnregistered", "s", 0),
    SD_BUS_SIGNAL("StatusNotifierHostRegistered", "", 0),
    SD_BUS_VTABLE_END};

int notify(sd_bus_message* m, void*, sd_bus_error*) {
  const char* app = nullptr;
  unsigned replaces = 0;
  const char* icon = nullptr;
  const char* summary = nullptr;
  const char* body = nullptr;
  if (int r = sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body); r < 0) return r;
  say(std::string("notify ") + app + " " + summary + " " + body);
  return sd_bus_reply_method_return(m, "u", g_next_notification++);
}
int capabilities(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "as", 1, "body");
}
int server_information(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "ssss", "fake", "juvo", "1.0", "1.2");
}
int close_notification(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

const sd_bus_vtable kNotifications[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetCapabilities", "", "as", capabilities, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetServerInformation", "", "ssss", server_information, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("CloseNotification", "u", "", close_notification, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NotificationClosed", "uu", 0),
    SD_BUS_SIGNAL("ActionInvoked", "us", 0),
    SD_BUS_VTABLE_END};

// Finds the id of the layout node (ia{sv}av) whose "label" is `label`; the
// message is positioned at the node.
std::optional<int> find_label(sd_bus_message* m, const std::string& label) {
  std::optional<int> found;
  if (sd_bus_message_enter_container(m, 'r', "ia{sv}av") <= 0) return std::nullopt;
  int id = 0;
  sd_bus_message_read(m, "i", &id);
  sd_bus_message_enter_container(m, 'a', "{sv}");
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    sd_bus_message_read(m, "s", &key);
    const char* contents = nullptr;
    sd_bus_message_peek_type(m, nullptr, &contents);
    if (std::strcmp(key, "label") == 0 && contents && std::strcmp(contents, "s") == 0) {
      const char* value = nullptr;
      sd_bus_message_read(m, "v", "s", &value);
      std::string text = value;
      std::string plain;
      for (char c : text) {
        if (c != '_') plain += c;
      }
      if (plain == label) found = id;
    } else {
      sd_bus_message_skip(m, "v");
    }
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
  sd_bus_message_enter_container(m, 'a', "v");
  while (sd_bus_message_enter_container(m, 'v', "(ia{sv}av)") > 0) {
    if (auto child = find_label(m, label); child && !found) found = child;
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
  sd_bus_message_exit_container(m);
  return found;
}

void click(const std::string& label) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* property = nullptr;
  const char* menu = nullptr;
  if (sd_bus_get_property(g_bus, g_item_service.c_str(), g_item_path.c_str(), "org.kde.StatusNotifierItem",
                          "Menu", &error, &property, "o") < 0 ||
      sd_bus_message_read(property, "o", &menu) < 0) {
    say(std::string("error menu property ") + (error.message ? error.message : ""));
    sd_bus_error_free(&error);
    sd_bus_message_unref(property);
    return;
  }
  std::string menu_path = menu;
  sd_bus_message_unref(property);
  sd_bus_message* reply = nullptr;
  if (sd_bus_call_method(g_bus, g_item_service.c_str(), menu_path.c_str(), "com.canonical.dbusmenu",
                         "GetLayout", &error, &reply, "iias", 0, -1, 0) < 0) {
    say(std::string("error layout ") + (error.message ? error.message : ""));
    sd_bus_error_free(&error);
    return;
  }
  unsigned revision = 0;
  sd_bus_message_read(reply, "u", &revision);
  auto id = find_label(reply, label);
  sd_bus_message_unref(reply);
  if (!id) {
    say("error no menu item " + label);
    return;
  }
  if (sd_bus_call_method(g_bus, g_item_service.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
                         &error, nullptr, "isvu", *id, "clicked", "s", "", 0u) < 0) {
    say(std::string("error event ") + (error.message ? error.message : ""));
    sd_bus_error_free(&error);
    return;
  }
  say("clicked " + label);
}

void secondary() {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  if (sd_bus_call_method(g_bus, g_item_service.c_str(), g_item_path.c_str(), "org.kde.StatusNotifierItem",
                         "SecondaryActivate", &error, nullptr, "ii", 0, 0) < 0) {
    say(std::string("error secondary ") + (error.message ? error.message : ""));
    sd_bus_error_free(&error);
    return;
  }
  say("secondary sent");
}

}  // namespace

int main() {
  if (sd_bus_open_user(&g_bus) < 0) {
    std::cerr << "fake_desktop_services: no session bus\n";
    return 1;
  }
  sd_bus_add_object_vtable(g_bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                           kWatcher, nullptr);
  sd_bus_add_object_vtable(g_bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                           kNotifications, nullptr);
  if (sd_bus_request_name(g_bus, "org.kde.StatusNotifierWatcher", 0) < 0 ||
      sd_bus_request_name(g_bus, "org.freedesktop.Notifications", 0) < 0) {
    std::cerr << "fake_desktop_services: names taken\n";
    return 1;
  }
  say("ready");
  std::string input;
  for (;;) {
    while (sd_bus_process(g_bus, nullptr) > 0) {
    }
    pollfd fds[2] = {{sd_bus_get_fd(g_bus), static_cast<short>(sd_bus_get_events(g_bus)), 0}, {0, POLLIN, 0}};
    if (::poll(fds, 2, 100) < 0) continue;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char chunk[256];
      ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n <= 0) break;
      input.append(chunk, static_cast<std::size_t>(n));
      for (auto nl = input.find('\n'); nl != std::string::npos; nl = input.find('\n')) {
        std::string line = input.substr(0, nl);
        input.erase(0, nl + 1);
        if (line.starts_with("click ")) click(line.substr(6));
        if (line == "secondary") secondary();
      }
    }
  }
  sd_bus_flush_close_unref(g_bus);
  return 0;
}
