// A program that runs the real window shell for the display tests: a main
// window and a never-shown floating window over the probe page, a few
// commands, the tray, and the test hook (set by the test). It prints what
// native handlers see on standard output and ends with the exit code asked.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "platform/environment.h"
#include "platform/window_shell.h"

torvik::platform::AssetTable probe_assets();

namespace {

using namespace torvik;
using namespace torvik::platform;

std::mutex g_out;
void say(const std::string& line) {
  std::lock_guard lock(g_out);
  std::cout << line << std::endl;
}

}  // namespace

int main() {
  ShellOptions options;
  options.assets = probe_assets();
  options.setup = [](WindowShell& shell) -> Status {
    WindowOptions main;
    main.label = "main";
    main.title = "Juvo 探针";
    main.width = 640;
    main.height = 480;
    main.x = 50;
    main.y = 60;
    main.resizable = false;
    main.always_on_top = true;
    JUVO_TRY(shell.create_window(main));
    WindowOptions floating;
    floating.label = "floating";
    floating.title = "floating";
    floating.width = 300;
    floating.height = 200;
    floating.visible = false;
    floating.decorated = false;
    floating.transparent = true;
    floating.skip_taskbar = true;
    JUVO_TRY(shell.create_window(floating));
    // Emitted before any page has loaded its bridge.
    for (int i = 0; i < 50; ++i) shell.emit("test:event", i);

    shell.listen("page:event", [](const std::string& event, const nlohmann::json& payload) {
      say("native " + event + " " + payload.dump());
    });
    std::vector<CommandSpec> commands;
    commands.push_back({"echo", false, [](const CommandCall& call) -> CommandResult {
                          return nlohmann::json{{"window", call.window}, {"args", call.args}};
                        }});
    commands.push_back({"fail", true, [](const CommandCall&) -> CommandResult {
                          return fail(ErrorCode::Other, "任务失败: boom");
                        }});
    commands.push_back({"burst", true, [&shell](const CommandCall& call) -> CommandResult {
                          const int threads = call.args.value("threads", 1);
                          const int each = call.args.value("each", 10);
                          // Each sender numbers its events from `from`, so that a
                          // second burst continues the sequences the page checks.
                          const int from = call.args.value("from", 0);
                          const std::string event = call.args.value("event", std::string("test:event"));
                          std::vector<std::jthread> workers;
                          for (int t = 0; t < threads; ++t) {
                            workers.emplace_back([&shell, &event, t, each, from] {
                              for (int i = from; i < from + each; ++i) {
                                shell.emit(event, nlohmann::json{{"t", t}, {"i", i}});
                              }
                            });
                          }
                          return nullptr;
                        }});
    commands.push_back({"notify", true, [&shell](const CommandCall& call) -> CommandResult {
                          JUVO_TRY(shell.notify(call.args.value("title", ""), call.args.value("body", "")));
                          return true;
                        }});
    commands.push_back({"click_through", true, [&shell](const CommandCall& call) -> CommandResult {
                          return shell.set_click_through("main", call.args.value("on", false));
                        }});
    for (const char* label : {"main", "floating"}) {
      commands.push_back(
          {std::string("move_") + label, true, [&shell, label](const CommandCall& call) -> CommandResult {
             JUVO_TRY(shell.move_window(label, call.args.value("x", 0), call.args.value("y", 0)));
             return nullptr;
           }});
    }
    commands.push_back({"hook_variable", false, [](const CommandCall&) -> CommandResult {
                          bool in_map = env::get(kTestHookVariable).has_value();
                          bool in_children = false;
                          for (const auto& entry : env::to_envp_strings()) {
                            if (entry.starts_with(std::string(kTestHookVariable) + "=")) in_children = true;
                          }
                          return nlohmann::json{{"map", in_map},
                                                {"children", in_children},
                                                {"process", std::getenv("JUVO_GUI_TEST_HOOK") != nullptr}};
                        }});
    commands.push_back({"exit", false, [&shell](const CommandCall& call) -> CommandResult {
                          shell.request_exit(call.args.value("code", 0));
                          return nullptr;
                        }});
    shell.set_commands(std::move(commands));

    TrayOptions tray;
    tray.title = "Quelvo助手";
    tray.menu = {{"show", "显示主窗口"}, {"quit", "退出"}};
    tray.on_menu = [](const std::string& id) { say("menu " + id); };
    tray.activate_item = "show";
    JUVO_TRY(shell.create_tray(std::move(tray)));
    say("setup done");
    return {};
  };
  auto code = run_window_shell(std::move(options));
  if (!code) {
    std::cerr << "probe: " << code.error().to_string() << "\n";
    return 70;
  }
  say("loop ended " + std::to_string(*code));
  return *code;
}
