// The chat's rules that need no page: slash commands, confirmation choices,
// notification texts, the continue banner, how tool plans and results are
// shown, and when the view sticks to its end. No DOM here.

import { cutText } from "./shared.js";

export const SLASH_COMMANDS = Object.freeze([
  Object.freeze({
    command: "/summary-skill",
    description: "参考当前对话历史，创建一个新的 Skill",
    prompt: "参考以上的对话，使用skill-creator，创建一个新的 Skill，以提高之后相同问题的解决效率。如有不确定的地方，可以向用户询问。",
  }),
]);

// The slash commands listed for `input`: none unless it begins with "/";
// else those whose command begins with it, ignoring case.
export function slashMatches(input) {
  if (!input.startsWith("/")) return [];
  const typed = input.toLowerCase();
  return SLASH_COMMANDS.filter((entry) => entry.command.toLowerCase().startsWith(typed));
}

// The text a send hands over: a slash command's prompt when the trimmed text
// is one (ignoring case), else the trimmed text.
export function resolveSlash(text) {
  const trimmed = text.trim();
  const entry = SLASH_COMMANDS.find((item) => item.command.toLowerCase() === trimmed.toLowerCase());
  return entry ? entry.prompt : trimmed;
}

// The marks the core puts in front of a security confirmation's prompt, and
// the line icon drawn in their place: a system without an emoji font draws
// some of them as empty boxes.
const PROMPT_MARKS = [
  { mark: "\u26a0", icon: "alert-triangle", tone: "warning" },
  { mark: "\u2139", icon: "info", tone: "info" },
  { mark: "\u26d4", icon: "no-entry", tone: "danger" },
];

// A prompt that begins with one of those marks (with or without its emoji
// form selector) as {icon, tone, text}, the text without the mark and the
// blanks after it; any other prompt as {icon: null, text}.
export function promptMark(prompt) {
  const text = String(prompt);
  for (const { mark, icon, tone } of PROMPT_MARKS) {
    if (!text.startsWith(mark)) continue;
    const rest = text.slice(mark.length).replace(/^\ufe0f/, "");
    return { icon, tone, text: rest.replace(/^[ \t]+/, "") };
  }
  return { icon: null, text };
}

// The buttons of a confirmation of `kind` (absent counts as "yn").
export function confirmationChoices(kind) {
  const choices = [
    { answer: "y", hint: "确认", class: "choice-yes" },
    { answer: "n", hint: "取消", class: "choice-no" },
  ];
  if ((kind || "yn") === "ynq") choices.push({ answer: "q", hint: "退出", class: "choice-quit" });
  return choices;
}

export const NOTIFICATION_BODY_LIMIT = 50;

// The desktop notification sent when a task ends.
export function taskNotification(text, exitReason) {
  const completed = exitReason === "Completed";
  return { title: completed ? "任务已完成" : "任务执行结束", body: cutText(text, NOTIFICATION_BODY_LIMIT), success: completed };
}

export function failureNotification(text) {
  return { title: "任务执行失败", body: cutText(text, NOTIFICATION_BODY_LIMIT), success: false };
}

export const CONTINUE_BANNERS = Object.freeze({
  MaxIterationsReached: Object.freeze({
    text: "上一个任务因达到最大迭代次数中断，可以继续执行剩余步骤。",
    button: "继续任务",
    send: "请继续执行未完成的任务",
  }),
  LlmError: Object.freeze({
    text: "上一个任务因 LLM 响应解析错误失败，你可以重试该任务。",
    button: "重试任务",
    send: "请重试刚才的任务",
  }),
});

// The reason a result arms the continue banner with, or null.
export function continueReason(result) {
  if (result && result.can_continue === true && Object.hasOwn(CONTINUE_BANNERS, result.exit_reason)) return result.exit_reason;
  return null;
}

// Whether a result adds its content as the final message (a completed task's
// answer has arrived as a message already; an aborted one has none).
export function resultAddsFinal(result) {
  return result.exit_reason !== "Completed" && result.exit_reason !== "AbortedByUser";
}

export const COMMAND_FOLD_LIMIT = 240;
const COMMAND_PREFIX = "执行指令:";

// How a "tool_plan" message is shown:
//   {kind: "command", command, folds}  a command line (folds when over 240 characters)
//   {kind: "cheatsheet", title}        a cheatsheet request: its first line only
//   {kind: "plan", title, body}        any other plan: a fold
export function toolPlanView(content) {
  const text = String(content);
  const lines = text.split("\n");
  const title = lines[0];
  if (text.startsWith("请求激活 Cheatsheet:")) return { kind: "cheatsheet", title };
  if (title.startsWith(COMMAND_PREFIX)) {
    const command = title.slice(COMMAND_PREFIX.length).trim();
    return { kind: "command", command, folds: Array.from(command).length > COMMAND_FOLD_LIMIT };
  }
  const body = lines
    .slice(1)
    .map((line) => line.trim())
    .join("\n")
    .trim();
  return { kind: "plan", title, body };
}

// How a "tool_result" message is shown:
//   {kind: "cheatsheet"}                         whole, on one line
//   {kind: "result", header, shell}              a fold with the content
export function toolResultView(content) {
  const text = String(content);
  if (text.startsWith("Cheatsheet:")) return { kind: "cheatsheet" };
  const shell = text.includes("工具 shell 参数");
  return { kind: "result", header: shell ? "执行完成" : "执行结果", shell };
}

export const STICK_DISTANCE = 100;

// Whether the chat was near its end before a change: the distance from the
// visible bottom to the end is under 100 px plus the content's growth since
// the previous change. Sizes: {scrollTop, clientHeight, scrollHeight}.
export function nearEnd(metrics, previousScrollHeight) {
  const growth = Math.max(0, metrics.scrollHeight - previousScrollHeight);
  const distance = metrics.scrollHeight - metrics.scrollTop - metrics.clientHeight;
  return distance < STICK_DISTANCE + growth;
}
