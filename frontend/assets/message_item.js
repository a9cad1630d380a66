// One chat message as the chat shows it, by role. Text from the agent, the
// tools and the user is only ever set as text.

import { COMMAND_FOLD_LIMIT, toolPlanView, toolResultView } from "./chat_rules.js";
import { firstChars, fold, h, icon } from "./shared.js";

// An item hanging on the turn's dashed line, behind `iconNode`.
function agentItem(doc, role, iconNode, content, timestamp, { line = true, timeAlways = false } = {}) {
  return h(
    doc,
    "div",
    { class: `msg msg-agent msg-${role}${line ? " with-line" : ""}`, data: { role } },
    h(doc, "div", { class: "msg-rail" }, h(doc, "span", { class: "msg-icon" }, iconNode), line ? h(doc, "span", { class: "msg-line" }) : null),
    h(doc, "div", { class: "msg-main" }, content, h(doc, "div", { class: `msg-time${timeAlways ? "" : " on-hover"}`, text: timestamp || "" })),
  );
}

function bubble(doc, role, side, message) {
  return h(
    doc,
    "div",
    { class: `msg msg-bubble msg-${side} msg-${role}`, data: { role } },
    h(doc, "div", { class: "bubble", text: message.content }),
    h(doc, "div", { class: "msg-time", text: message.timestamp || "" }),
  );
}

function toolPlan(doc, message) {
  const view = toolPlanView(message.content);
  let content;
  if (view.kind === "command") {
    const titleRow = (text) => h(doc, "div", { class: "plan-title" }, "执行指令: ", h(doc, "code", { class: "mono command", text }));
    if (!view.folds) {
      content = h(doc, "div", { class: "plan-command one-line" }, titleRow(view.command));
    } else {
      const summary = `${firstChars(view.command, COMMAND_FOLD_LIMIT)}...(点击展开)`;
      const header = titleRow(summary);
      const item = fold(doc, {
        header,
        className: "plan-command",
        body: () => h(doc, "pre", { class: "mono command-full", text: view.command }),
        onToggle: (open) => {
          header.querySelector(".command").textContent = open ? firstChars(view.command, COMMAND_FOLD_LIMIT) : summary;
        },
      });
      content = item;
    }
  } else if (view.kind === "cheatsheet") {
    content = h(doc, "div", { class: "plan-cheatsheet", text: view.title });
  } else {
    content = fold(doc, {
      header: h(doc, "span", { class: "plan-title", text: view.title }),
      className: "plan-fold",
      body: () => h(doc, "div", { class: "plan-body", text: view.body }),
    });
  }
  return agentItem(doc, "tool_plan", icon(doc, "parentheses"), content, message.timestamp);
}

function toolResult(doc, message) {
  const view = toolResultView(message.content);
  const failed = message.success === false;
  let content;
  if (view.kind === "cheatsheet") {
    content = h(doc, "div", { class: "result-cheatsheet one-line", text: message.content });
  } else {
    content = fold(doc, {
      header: h(doc, "span", { class: "result-title", text: view.header }),
      className: "result-fold",
      body: () => h(doc, "pre", { class: `result-body${view.shell ? " mono" : ""}`, text: message.content }),
    });
  }
  return agentItem(doc, "tool_result", icon(doc, failed ? "x" : "check", failed ? "failed" : "succeeded"), content, message.timestamp);
}

// The element of `message` ({id, role, content, timestamp, success}).
export function messageItem(doc, message) {
  switch (message.role) {
    case "user":
      return bubble(doc, "user", "right", message);
    case "assistant_thought":
    case "assistant_reasoning":
      return agentItem(doc, message.role, icon(doc, "lightbulb"), h(doc, "div", { class: "thought-text", text: message.content }), message.timestamp);
    case "assistant_final":
      return agentItem(doc, message.role, icon(doc, "sparkles"), h(doc, "div", { class: "final-text", text: message.content }), message.timestamp, {
        line: false,
        timeAlways: true,
      });
    case "tool_plan":
      return toolPlan(doc, message);
    case "tool_result":
      return toolResult(doc, message);
    default:
      return bubble(doc, message.role, "left", message);
  }
}
