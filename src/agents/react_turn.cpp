#include "agents/react_turn.h"

#include <chrono>

#include <fmt/format.h>

#include "agents/reply_parsing.h"
#include "llm/stream_echo.h"
#include "platform/window_helpers.h"
#include "skills/skills.h"
#include "utils/base64.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::agents {

const std::string_view kDefaultResponseRules =
    "【📋 响应要求】\n"
    "1. 只针对对话中最新一条用户发言生成响应，更早的内容仅作上下文参考。\n"
    "2. 如果你已经有足够的信息回答当前问题，设置needs_tool为false并在final_answer中给出最终答案。\n"
    "3. 如果还需要更多信息来完成当前任务，设置needs_tool为true，并在tool_calls或tool_sequence中指定要调用的工具及参数。\n"
    "4. 所有回复必须是合法的JSON（AgentAction结构），不要输出额外解释、Markdown或代码块标记。\n"
    "请返回JSON格式的响应，专注于当前任务。";

namespace {

// The last second that formats as a four-digit year (9999-12-31 23:59:59).
constexpr std::uint64_t kLastFormattableSecond = 253402300799ULL;

std::string format_change_time(std::uint64_t timestamp_ms) {
  const std::uint64_t seconds = timestamp_ms / 1000;
  if (seconds > kLastFormattableSecond) return std::to_string(timestamp_ms);
  const std::chrono::sys_seconds at{std::chrono::seconds(static_cast<std::int64_t>(seconds))};
  return text::utc_date_time_text(at) + " UTC";
}

std::uint64_t now_unix_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// The optional content as a log shows it: Some("…") or None.
std::string debug_content(const std::optional<std::string>& content) {
  return content ? fmt::format("Some({})", json::dump(json::Json(*content))) : "None";
}

// The messages written as the request body writes them, for the trace log.
std::string messages_text(const std::vector<llm::OpenRouterMessage>& messages) {
  llm::OpenRouterRequest request;
  request.messages = messages;
  auto body = json::parse_lenient(llm::serialize_chat_request(request));
  return body ? json::dump((*body)["messages"]) : std::string();
}

llm::OpenRouterMessage image_message(const tools::MediaContent& media) {
  const std::string_view bytes(reinterpret_cast<const char*>(media.data.data()), media.data.size());
  llm::ImageUrlPart image{
      llm::ImageUrl{"data:" + media.mime_type + ";base64," + utils::base64_encode(bytes), {}}};
  return llm::new_user_parts_message({llm::new_text_content_part(media.description), std::move(image)});
}

}  // namespace

std::optional<std::string> capture_foreground_window_title() {
  auto info = platform::get_foreground_window_info();
  if (!info || info->title.empty()) return std::nullopt;
  return std::move(info->title);
}

std::optional<std::string> build_environment_update_note(const std::vector<EnvironmentChange>& changes) {
  if (changes.empty()) return std::nullopt;
  const EnvironmentChange& change = changes.back();
  const auto value = [](const std::optional<std::string>& v) { return v ? *v : std::string("<None>"); };
  return fmt::format("【环境更新】\n- 字段: {}\n- 旧值: {}\n- 新值: {}\n- 时间: {}\n", change.field,
                     value(change.old_value), value(change.new_value),
                     format_change_time(change.timestamp_ms));
}

std::optional<std::string> observe_foreground_window(ReactRunContext& context,
                                                     std::optional<std::string> title, std::uint64_t now_ms) {
  const std::optional<WindowCapture>& last = context.last_window_capture;
  const bool unchanged = title ? (last && last->title == title) : (!last || !last->title);
  if (unchanged) {
    context.last_window_capture = WindowCapture{std::move(title), now_ms};
    return std::nullopt;
  }
  context.environment_changes.push_back(
      EnvironmentChange{std::string(kWindowTitleField), last ? last->title : std::nullopt, title, now_ms});
  context.window_title = title;
  context.last_window_capture = WindowCapture{std::move(title), now_ms};
  auto note = build_environment_update_note(context.environment_changes);
  if (note) {
    context.transcript.emplace_back("environment", *note);
    log::info(kReactLoopLogTarget, "environment changes: {}", *note);
  }
  return note;
}

TurnRequest build_turn_request(const ReactRunParams& params, ReactRunContext& context,
                               const session::ConversationHandle& conversation,
                               const WindowTitleSource& window_title) {
  TurnRequest request;
  std::string system = params.system_prompt;
  if (params.tool_definitions) {
    if (auto catalogue = skills::skills_prompt_section(skills::load_skills())) system += *catalogue;
  }
  request.messages.push_back(llm::new_chat_message("system", std::move(system)));

  std::optional<tools::MediaContent> media;
  if (auto newest = conversation.get_last_tool_media()) media = std::move(*newest);

  request.messages.push_back(llm::new_chat_message(
      "user", params.response_rules ? *params.response_rules : std::string(kDefaultResponseRules)));

  if (auto history = conversation.get_chat_messages()) {
    for (auto& message : *history) request.messages.push_back(std::move(message));
  }

  if (media && params.multimodal_model) {
    request.messages.push_back(image_message(*media));
    request.model = params.multimodal_model;
  }

  if (auto note =
          observe_foreground_window(context, window_title ? window_title() : std::nullopt, now_unix_ms())) {
    request.messages.push_back(llm::new_chat_message("user", std::move(*note)));
  }
  return request;
}

Result<AgentAction> run_react_turn(const ReactRunParams& params, std::uint32_t iteration,
                                   ReactRunContext& context, const global_state::InterruptFlag& abort_flag,
                                   const session::ConversationHandle& conversation,
                                   const std::optional<std::string>& session_id,
                                   const WindowTitleSource& window_title) {
  TurnRequest request = build_turn_request(params, context, conversation, window_title);

  log::debug(kReactLoopLogTarget, "🤖 发送给LLM的系统提示词长度: {} 字符",
             text::count_code_points(params.system_prompt));
  if (log::enabled(log::Level::Trace)) {
    log::trace(kReactLoopLogTarget, "📝 发送给LLM的消息列表: {}", messages_text(request.messages));
    log::trace(kReactLoopLogTarget, "📋 完整系统提示词内容: {}", params.system_prompt);
  }

  llm::ChatCallOptions options;
  options.model = request.model;
  options.tools = params.tool_definitions;
  options.interrupt = abort_flag;
  options.session_id = session_id;

  const bool native = params.tool_definitions.has_value();
  std::optional<llm::MarkerStreamFilter> filter;
  if (params.stream && !native) {
    filter.emplace(session_id);
    options.on_stream_content = [&filter](std::string_view piece) { filter->feed(piece); };
  }

  const llm::ChatClient& client = *params.llm_client;
  auto reply = params.stream ? client.stream_chat(std::move(request.messages), options, session_id)
                             : client.chat(std::move(request.messages), options);
  // The text of a reply that broke off is marked as such before a later
  // attempt shows its own.
  if (filter) reply ? filter->finish() : filter->abandon();
  if (!reply) return fail(std::move(reply).error());

  if (native) {
    log::debug(kReactLoopLogTarget, "{}content={}, tool_calls={}",
               params.stream ? "📤 LLM原始响应(FC-流式): " : "📤 LLM原始响应(FC): ",
               debug_content(reply->content), reply->tool_calls.size());
    return parse_function_call_arguments(*reply);
  }
  log::debug(kReactLoopLogTarget, "📤 LLM原始响应: content={}, tool_calls={}", debug_content(reply->content),
             reply->tool_calls.size());
  std::optional<std::string_view> content;
  if (reply->content) content = *reply->content;
  return parse_reply_content(content, params.response_parser.get(), iteration, params.max_iterations);
}

}  // namespace torvik::agents
