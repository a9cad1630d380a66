#include "llm/chat_stream.h"

#include <utility>

#include "llm/http_error.h"
#include "utils/encoding.h"
#include "utils/json.h"
#include "utils/log.h"

namespace torvik::llm {
namespace {

constexpr std::string_view kDataPrefix = "data:";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// ---------------------------------------------------------------------------

SseDecoder::SseDecoder(DataHandler on_data) : on_data_(std::move(on_data)) {}

bool SseDecoder::feed(std::string_view bytes) {
  std::size_t pos = 0;
  while (!stopped_ && pos < bytes.size()) {
    if (after_cr_) {
      after_cr_ = false;
      if (bytes[pos] == '\n') {  // the LF of a CRLF
        ++pos;
        continue;
      }
    }
    std::size_t end = bytes.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      line_.append(bytes.substr(pos));
      break;
    }
    line_.append(bytes.substr(pos, end - pos));
    after_cr_ = bytes[end] == '\r';
    pos = end + 1;
    end_line();
  }
  return !stopped_;
}

void SseDecoder::end_line() {
  if (line_.empty()) {
    end_event();
    return;
  }
  if (line_.starts_with(kDataPrefix)) {
    std::size_t i = kDataPrefix.size();
    while (i < line_.size() && is_space(line_[i])) ++i;
    event_data_.push_back(text::utf8_lossy(std::string_view(line_).substr(i)));
  }
  line_.clear();
}

void SseDecoder::end_event() {
  std::vector<std::string> data = std::move(event_data_);
  event_data_.clear();
  for (const auto& text : data) {
    ++data_lines_;
    if (!on_data_(text)) {
      stopped_ = true;
      return;
    }
  }
}

// ---------------------------------------------------------------------------

void ToolCallMerger::merge(const StreamToolCall& fragment) {
  PartialToolCall& entry = partial_[fragment.index];
  if (fragment.id) entry.id = *fragment.id;
  if (fragment.function) {
    if (fragment.function->name && !fragment.function->name->empty()) entry.name = *fragment.function->name;
    if (fragment.function->arguments) entry.arguments += *fragment.function->arguments;
  }
}

std::vector<OpenRouterToolCall> ToolCallMerger::calls() const {
  std::vector<OpenRouterToolCall> out;
  out.reserve(partial_.size());
  for (const auto& [index, p] : partial_) {
    out.push_back(OpenRouterToolCall{p.id, "function", FunctionCall{p.name, p.arguments}});
  }
  return out;
}

// ---------------------------------------------------------------------------

Error service_error(const nlohmann::json& error_value, int status, std::string_view body) {
  int code = status;
  if (error_value.is_object()) {
    auto it = error_value.find("code");
    if (it != error_value.end() && json::is_int_in_range(*it, 100, 599)) code = it->get<int>();
  }
  return llm_http_error(code, body);
}

namespace {

// The "error" value of a JSON object text, when it has a non-null one.
std::optional<nlohmann::json> error_object(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("error");
  if (it == value.end() || it->is_null()) return std::nullopt;
  return *it;
}

}  // namespace

ChatStreamReader::ChatStreamReader(int status, ContentHandler on_content, std::string_view log_target)
    : status_(status),
      on_content_(std::move(on_content)),
      log_target_(log_target),
      decoder_([this](std::string_view data) { return on_data(data); }) {}

Status ChatStreamReader::feed(std::string_view bytes) {
  if (error_) return std::unexpected(*error_);
  if (keep_raw_) raw_.append(bytes);
  decoder_.feed(bytes);
  if (keep_raw_ && decoder_.data_lines() > 0) {
    keep_raw_ = false;
    raw_.clear();
    raw_.shrink_to_fit();
  }
  if (error_) return std::unexpected(*error_);
  return {};
}

bool ChatStreamReader::on_data(std::string_view data) {
  if (data == "[DONE]") return true;
  log::trace(log_target_, "LLM 流式响应数据: {}", data);
  auto chunk = parse_stream_chunk(data);
  if (chunk) {
    apply(*chunk);
    return true;
  }
  // Not a chunk: a service error object ends the stream, anything else is
  // dropped.
  if (auto value = json::parse_strict(data)) {
    if (auto err = error_object(*value)) {
      error_ = service_error(*err, status_, data);
      return false;
    }
  }
  return true;
}

void ChatStreamReader::apply(const OpenRouterStreamResponse& chunk) {
  for (const StreamChoice& choice : chunk.choices) {
    if (choice.delta.content) {
      reply_.content += *choice.delta.content;
      if (on_content_) on_content_(*choice.delta.content);
    }
    if (choice.delta.tool_calls) {
      for (const StreamToolCall& fragment : *choice.delta.tool_calls) merger_.merge(fragment);
    }
  }
  if (chunk.usage) reply_.usage = chunk.usage;
}

Result<StreamedReply> ChatStreamReader::finish() {
  if (error_) return std::unexpected(*error_);
  if (keep_raw_ && decoder_.data_lines() == 0) {
    // The service answered with one JSON value instead of events.
    if (auto value = json::parse_strict(raw_)) {
      if (auto err = error_object(*value)) return std::unexpected(service_error(*err, status_, raw_));
      if (auto plain = parse_chat_response(raw_)) {
        StreamedReply reply;
        reply.plain = std::move(*plain);
        return reply;
      }
    }
  }
  reply_.tool_calls = merger_.calls();
  return std::move(reply_);
}

}  // namespace torvik::llm
