#pragma once

// JSON-RPC 2.0 records of the stdio transport: the request we write, and the
// reply, error, notification and list replies we read. Reading follows the
// record rules of protocol.h: listed keys picked out of an object (others
// ignored), or an array with one element per field; null counts as absent
// for optional fields; a wrong type rejects the record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/protocol.h"
#include "utils/json.h"
#include "utils/result.h"

namespace torvik::mcp {

struct JsonRpcRequest {
  std::uint64_t id = 0;
  std::string method;
  std::optional<json::Json> params;  // left out of the message when absent or null

  // {"id", "jsonrpc": "2.0", "method", "params"?} (keys sorted on the wire).
  json::Json to_json() const;
};

struct JsonRpcError {
  std::int32_t code = 0;
  std::string message;
  std::optional<json::Json> data;
};

struct JsonRpcResponse {
  std::string jsonrpc;               // required; any text
  std::optional<std::uint64_t> id;   // a text, negative or fractional id rejects the record
  std::optional<json::Json> result;  // null: absent
  std::optional<JsonRpcError> error;
};

struct JsonRpcNotification {
  std::string jsonrpc;
  std::string method;
  std::optional<json::Json> params;
};

// The answer to a request the server sent us, under the request's `id`:
// "ping" gets an empty result, any other method the error -32601 "Method
// not found" (this client offers the server no methods of its own).
json::Json server_request_answer(const json::Json& id, std::string_view method);

Result<JsonRpcError> read_jsonrpc_error(const json::Json& value);
Result<JsonRpcResponse> read_jsonrpc_response(const json::Json& value);
// The same, moving "result" out of `value` instead of copying it.
Result<JsonRpcResponse> read_jsonrpc_response(json::Json&& value);
Result<JsonRpcNotification> read_jsonrpc_notification(const json::Json& value);

// {"tools": [McpToolInfo...]} and {"resources": [McpResourceInfo...]}: the
// whole list fails when one element does.
Result<std::vector<McpToolInfo>> read_tools_list_response(const json::Json& value);
Result<std::vector<McpResourceInfo>> read_resources_list_response(const json::Json& value);

}  // namespace torvik::mcp
