#include "frontend/settings_shell.h"

#include <filesystem>

#include "platform/environment.h"

namespace torvik::testing {

namespace {

// Page helpers the test and the benchmark drive the settings view with. An
// alert would block the page, so alerts are collected instead.
constexpr std::string_view kHelpers = R"js((() => {
  window.alerts = [];
  window.alert = (text) => window.alerts.push(String(text));
  const view = () => document.querySelector(".settings-view");
  window.settingsProbe = {
    card: (name) => document.querySelector(`[data-card="${name}"]`),
    dialog: () => Array.from(document.querySelectorAll("dialog.settings-dialog")).at(-1) ?? null,
    button(root, text) {
      const found = Array.from(root.querySelectorAll("button")).find((b) => b.textContent.trim() === text);
      if (!found) throw new Error(`no button ${text}`);
      return found;
    },
    click(root, text) {
      this.button(root, text).click();
      return true;
    },
    choose(select, label) {
      const option = Array.from(select.options).find((o) => o.textContent === label);
      if (!option) throw new Error(`no option ${label}`);
      select.value = option.value;
      select.dispatchEvent(new Event("change"));
      return true;
    },
    type(field, value) {
      field.value = value;
      field.dispatchEvent(new Event("input", { bubbles: true }));
      return true;
    },
    // Opens the view and resolves to the milliseconds until it is filled.
    open() {
      const started = performance.now();
      document.querySelector(".nav-settings").click();
      return new Promise((resolve) => {
        const check = () => {
          const v = view();
          if (v && v.dataset.loaded === "true") {
            void document.body.offsetHeight;
            resolve(performance.now() - started);
          } else if (performance.now() - started > 20000) {
            resolve(-1);
          } else {
            setTimeout(check, 0);
          }
        };
        check();
      });
    },
  };
  return true;
})())js";

}  // namespace

void write_gui_config(const JuvoHome& juvo) { juvo.write_config("http://127.0.0.1:9/v1"); }

Result<std::unique_ptr<ShellProbe>> start_gui(DesktopSession& session, const JuvoHome& juvo) {
  const auto old_tz = platform::env::get("TZ");
  platform::env::set("TZ", "Asia/Shanghai");
  auto probe = ShellProbe::start(session, juvo.home(), juvo_binary().string(), {"--gui"});
  if (old_tz) {
    platform::env::set("TZ", *old_tz);
  } else {
    platform::env::unset("TZ");
  }
  if (!probe) return fail(std::move(probe.error()));
  ShellProbe& p = **probe;
  if (!p.wait_value("main", "document.querySelector('.nav-settings') !== null", true)) {
    return fail(ErrorCode::Timeout, "the main page did not show its sidebar");
  }
  if (p.value("main", kHelpers) != true) return fail(ErrorCode::Unavailable, "the page helpers did not load");
  return probe;
}

nlohmann::json page(ShellProbe& probe, std::string_view script) {
  auto answer = probe.run("main", script);
  if (answer.value("ok", false)) return answer.value("value", nlohmann::json());
  return {{"error", answer.value("error", nlohmann::json("no answer"))}};
}

double open_settings(ShellProbe& probe) {
  auto ms = page(probe, "window.settingsProbe.open()");
  return ms.is_number() ? ms.get<double>() : -1.0;
}

}  // namespace torvik::testing
