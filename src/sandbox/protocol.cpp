#include "sandbox/protocol.h"

#include <utility>

#include <fmt/format.h>

namespace torvik::sandbox {

namespace {

using json::Json;
using json::OrderedJson;

std::unexpected<Error> protocol_error(const Error& cause) {
  return fail(Error(ErrorCode::Protocol, cause.to_string()));
}

// Compact text with non-ASCII characters as UTF-8; a string that is not
// UTF-8 cannot be written.
Result<std::string> dump_strict(const OrderedJson& value) {
  try {
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return failf(ErrorCode::InvalidArgument, "cannot serialise sandbox message: {}", e.what());
  }
}

Result<Json> parse_message(std::string_view line) {
  auto doc = json::parse_strict(line, kMaxProtocolDepth);
  if (!doc) return protocol_error(doc.error());
  if (!doc->is_object()) return fail(ErrorCode::Protocol, "a sandbox message must be a JSON object");
  return doc;
}

Result<std::string> message_type(const Json& doc) {
  auto it = doc.find("type");
  if (it == doc.end()) return fail(ErrorCode::Protocol, "missing field \"type\"");
  if (!it->is_string()) return fail(ErrorCode::Protocol, "field \"type\" must be a string");
  return it->get<std::string>();
}

std::string_view kind_name(display::DisplayEventKind kind) {
  switch (kind) {
    case display::DisplayEventKind::Line:
      return "Line";
    case display::DisplayEventKind::Raw:
      return "Raw";
    case display::DisplayEventKind::Message:
      return "Message";
  }
  return "Line";
}

std::optional<display::DisplayEventKind> parse_kind(std::string_view name) {
  for (auto kind : {display::DisplayEventKind::Line, display::DisplayEventKind::Raw,
                    display::DisplayEventKind::Message}) {
    if (kind_name(kind) == name) return kind;
  }
  return std::nullopt;
}

Result<SandboxResponse> read_response(const Json& doc, std::string_view type) {
  if (type == "Result") {
    SandboxResult r;
    JUVO_ASSIGN_OR_RETURN(r.id, json::get_string(doc, "id"));
    JUVO_ASSIGN_OR_RETURN(r.tool, json::get_string(doc, "tool"));
    auto it = doc.find("result");
    if (it == doc.end()) return fail(ErrorCode::InvalidArgument, "missing field \"result\"");
    if (!it->is_object()) return fail(ErrorCode::InvalidArgument, "field \"result\" must be an object");
    JUVO_ASSIGN_OR_RETURN(r.result, context(tools::tool_result_from_json(*it), "field \"result\""));
    return SandboxResponse(std::move(r));
  }
  if (type == "Error") {
    SandboxError e;
    JUVO_ASSIGN_OR_RETURN(e.id, json::get_string(doc, "id"));
    JUVO_ASSIGN_OR_RETURN(e.tool, json::get_optional_string(doc, "tool"));
    JUVO_ASSIGN_OR_RETURN(e.error, json::get_string(doc, "error"));
    return SandboxResponse(std::move(e));
  }
  if (type == "Event") {
    SandboxEvent ev;
    JUVO_ASSIGN_OR_RETURN(ev.id, json::get_optional_string(doc, "id"));
    auto it = doc.find("event");
    if (it == doc.end()) return fail(ErrorCode::InvalidArgument, "missing field \"event\"");
    JUVO_ASSIGN_OR_RETURN(ev.event, context(display_event_from_json(*it), "field \"event\""));
    return SandboxResponse(std::move(ev));
  }
  return failf(ErrorCode::InvalidArgument, "unknown variant `{}`, expected one of `Result`, `Error`, `Event`",
               type);
}

}  // namespace

OrderedJson display_event_to_json(const display::DisplayEvent& event) {
  OrderedJson out = OrderedJson::object();
  out["kind"] = kind_name(event.kind);
  out["text"] = event.text;
  if (event.msg_type) out["msg_type"] = *event.msg_type;
  if (event.session_id) out["session_id"] = *event.session_id;
  if (event.stopped) out["stopped"] = *event.stopped;
  if (event.success) out["success"] = *event.success;
  out["stream"] = event.stream;
  return out;
}

Result<display::DisplayEvent> display_event_from_json(const Json& value) {
  if (!value.is_object()) return fail(ErrorCode::InvalidArgument, "a display event must be an object");
  display::DisplayEvent event;
  JUVO_ASSIGN_OR_RETURN(std::string kind, json::get_string(value, "kind"));
  auto parsed = parse_kind(kind);
  if (!parsed) {
    return failf(ErrorCode::InvalidArgument, "unknown variant `{}`, expected one of `Line`, `Raw`, `Message`",
                 kind);
  }
  event.kind = *parsed;
  JUVO_ASSIGN_OR_RETURN(event.text, json::get_string(value, "text"));
  JUVO_ASSIGN_OR_RETURN(event.msg_type, json::get_optional_string(value, "msg_type"));
  JUVO_ASSIGN_OR_RETURN(event.session_id, json::get_optional_string(value, "session_id"));
  JUVO_ASSIGN_OR_RETURN(event.stopped, json::get_optional_bool(value, "stopped"));
  JUVO_ASSIGN_OR_RETURN(event.success, json::get_optional_bool(value, "success"));
  if (value.contains("stream")) {
    JUVO_ASSIGN_OR_RETURN(event.stream, json::get_bool(value, "stream"));
  }
  return event;
}

Result<std::string> write_sandbox_request(const SandboxRequest& request) {
  OrderedJson out = OrderedJson::object();
  out["type"] = "Call";
  out["id"] = request.id;
  out["tool"] = request.tool;
  out["params"] = OrderedJson(request.params);
  if (request.session_id) out["session_id"] = *request.session_id;
  return dump_strict(out);
}

Result<SandboxRequest> parse_sandbox_request(std::string_view line) {
  JUVO_ASSIGN_OR_RETURN(Json doc, parse_message(line));
  JUVO_ASSIGN_OR_RETURN(std::string type, message_type(doc));
  if (type != "Call") return failf(ErrorCode::Protocol, "unknown variant `{}`, expected `Call`", type);
  auto read = [&]() -> Result<SandboxRequest> {
    SandboxCall call;
    JUVO_ASSIGN_OR_RETURN(call.id, json::get_string(doc, "id"));
    JUVO_ASSIGN_OR_RETURN(call.tool, json::get_string(doc, "tool"));
    auto it = doc.find("params");
    if (it == doc.end()) return fail(ErrorCode::InvalidArgument, "missing field \"params\"");
    call.params = *it;
    JUVO_ASSIGN_OR_RETURN(call.session_id, json::get_optional_string(doc, "session_id"));
    return call;
  };
  auto call = read();
  if (!call) return protocol_error(call.error());
  return call;
}

Result<std::string> write_sandbox_response(const SandboxResponse& response) {
  OrderedJson out = OrderedJson::object();
  if (const auto* r = std::get_if<SandboxResult>(&response)) {
    out["type"] = "Result";
    out["id"] = r->id;
    out["tool"] = r->tool;
    out["result"] = tools::tool_result_to_json(r->result);
  } else if (const auto* e = std::get_if<SandboxError>(&response)) {
    out["type"] = "Error";
    out["id"] = e->id;
    if (e->tool) out["tool"] = *e->tool;
    out["error"] = e->error;
  } else {
    const auto& ev = std::get<SandboxEvent>(response);
    out["type"] = "Event";
    if (ev.id) out["id"] = *ev.id;
    out["event"] = display_event_to_json(ev.event);
  }
  return dump_strict(out);
}

Result<SandboxResponse> parse_sandbox_response(std::string_view line) {
  JUVO_ASSIGN_OR_RETURN(Json doc, parse_message(line));
  JUVO_ASSIGN_OR_RETURN(std::string type, message_type(doc));
  auto response = read_response(doc, type);
  if (!response) return protocol_error(response.error());
  return response;
}

}  // namespace torvik::sandbox
