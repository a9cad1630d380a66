#include "mcp/json_rpc.h"

#include <array>
#include <string_view>
#include <utility>

#include "mcp/record_reader.h"

namespace torvik::mcp {

using detail::RecordFields;
using json::Json;

namespace {

constexpr std::array<std::string_view, 3> kErrorKeys = {"code", "message", "data"};
constexpr std::array<std::string_view, 4> kResponseKeys = {"jsonrpc", "id", "result", "error"};
constexpr std::array<std::string_view, 3> kNotificationKeys = {"jsonrpc", "method", "params"};
constexpr std::array<std::string_view, 1> kToolsListKeys = {"tools"};
constexpr std::array<std::string_view, 1> kResourcesListKeys = {"resources"};

template <class T, class Reader>
Result<std::vector<T>> read_list(const Json& value, std::string_view record,
                                 std::span<const std::string_view> keys, Reader read_element) {
  JUVO_ASSIGN_OR_RETURN(RecordFields f, RecordFields::read(value, record, keys));
  JUVO_ASSIGN_OR_RETURN(const Json* array, f.array(0));
  std::vector<T> out;
  out.reserve(array->size());
  for (const Json& element : *array) {
    JUVO_ASSIGN_OR_RETURN(T item, read_element(element));
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

Json JsonRpcRequest::to_json() const {
  Json out = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  // JSON-RPC has no null params: none is written for a null value either.
  if (params && !params->is_null()) out["params"] = *params;
  return out;
}

Json server_request_answer(const Json& id, std::string_view method) {
  // JSON-RPC's "method not found" error code.
  constexpr int kMethodNotFound = -32601;
  Json answer = {{"jsonrpc", "2.0"}, {"id", id}};
  if (method == "ping") {
    answer["result"] = Json::object();
  } else {
    answer["error"] = {{"code", kMethodNotFound}, {"message", "Method not found"}};
  }
  return answer;
}

Result<JsonRpcError> read_jsonrpc_error(const Json& value) {
  JUVO_ASSIGN_OR_RETURN(RecordFields f, RecordFields::read(value, "JsonRpcError", kErrorKeys));
  JsonRpcError error;
  JUVO_ASSIGN_OR_RETURN(error.code, f.int32(0));
  JUVO_ASSIGN_OR_RETURN(error.message, f.string(1));
  error.data = f.optional_any(2);
  return error;
}

Result<JsonRpcResponse> read_jsonrpc_response(const Json& value) {
  JUVO_ASSIGN_OR_RETURN(RecordFields f, RecordFields::read(value, "JsonRpcResponse", kResponseKeys));
  JsonRpcResponse response;
  JUVO_ASSIGN_OR_RETURN(response.jsonrpc, f.string(0));
  JUVO_ASSIGN_OR_RETURN(response.id, f.optional_uint64(1));
  response.result = f.optional_any(2);
  if (const Json* error = f.optional_value(3)) {
    JUVO_ASSIGN_OR_RETURN(response.error, read_jsonrpc_error(*error));
  }
  return response;
}

Result<JsonRpcResponse> read_jsonrpc_response(Json&& value) {
  // "result" may be large: take it out, read the rest, and put it back in
  // the record. A null "result" counts as absent either way.
  Json result;
  if (value.is_object()) {
    if (auto it = value.find("result"); it != value.end()) result = std::exchange(*it, nullptr);
  } else if (value.is_array() && value.size() == kResponseKeys.size()) {
    result = std::exchange(value[2], nullptr);
  }
  JUVO_ASSIGN_OR_RETURN(JsonRpcResponse response, read_jsonrpc_response(std::as_const(value)));
  if (!result.is_null()) response.result = std::move(result);
  return response;
}

Result<JsonRpcNotification> read_jsonrpc_notification(const Json& value) {
  JUVO_ASSIGN_OR_RETURN(RecordFields f, RecordFields::read(value, "JsonRpcNotification", kNotificationKeys));
  JsonRpcNotification notification;
  JUVO_ASSIGN_OR_RETURN(notification.jsonrpc, f.string(0));
  JUVO_ASSIGN_OR_RETURN(notification.method, f.string(1));
  notification.params = f.optional_any(2);
  return notification;
}

Result<std::vector<McpToolInfo>> read_tools_list_response(const Json& value) {
  return read_list<McpToolInfo>(value, "ToolsListResponse", kToolsListKeys, read_tool_info);
}

Result<std::vector<McpResourceInfo>> read_resources_list_response(const Json& value) {
  return read_list<McpResourceInfo>(value, "ResourcesListResponse", kResourcesListKeys, read_resource_info);
}

}  // namespace torvik::mcp
