#include "llm/embeddings.h"

#include "llm/http_error.h"
#include "utils/json.h"

namespace torvik::llm {
namespace {

using json::Json;

// Reads {"data":[{"embedding":[numbers...]}, ...]} strictly as to the listed
// keys; every element must read, only the first is returned.
Result<std::vector<std::vector<float>>> parse_embeddings(std::string_view text) {
  JUVO_ASSIGN_OR_RETURN(auto root, json::parse_strict(text));
  if (!root.is_object()) return fail(ErrorCode::Protocol, "the reply must be an object");
  auto data = root.find("data");
  if (data == root.end()) return fail(ErrorCode::Protocol, "missing field \"data\"");
  if (!data->is_array()) return fail(ErrorCode::Protocol, "field \"data\" must be an array");
  std::vector<std::vector<float>> out;
  out.reserve(data->size());
  for (const Json& element : *data) {
    if (!element.is_object()) return fail(ErrorCode::Protocol, "an element of \"data\" must be an object");
    auto embedding = element.find("embedding");
    if (embedding == element.end()) return fail(ErrorCode::Protocol, "missing field \"embedding\"");
    if (!embedding->is_array()) return fail(ErrorCode::Protocol, "field \"embedding\" must be an array");
    std::vector<float> vector;
    vector.reserve(embedding->size());
    for (const Json& v : *embedding) {
      if (!v.is_number()) return fail(ErrorCode::Protocol, "field \"embedding\" must hold numbers only");
      vector.push_back(static_cast<float>(v.get<double>()));
    }
    out.push_back(std::move(vector));
  }
  return out;
}

}  // namespace

Result<std::vector<float>> create_embeddings(const RealLLMChatClient& client, std::string_view model,
                                             std::string_view input) {
  json::OrderedJson body = json::OrderedJson::object();
  body["model"] = std::string(model);
  body["input"] = std::string(input);
  http::Request request = build_service_request(client, "/embeddings", json::dump(body));
  bool head_seen = false;
  int status = 0;
  request.on_head = [&](int s, const http::Headers&) {
    head_seen = true;
    status = s;
    return true;
  };

  http::HttpResult result = http::perform(request);
  if (!result) {
    const http::HttpError& e = result.error();
    if (!head_seen) return fail(e.to_error(e.description));
    if (status < 200 || status > 299) return fail(llm_http_error(status, ""));
    return fail(e.to_error("Embeddings JSON响应解析失败: " + e.description));
  }
  if (result->status < 200 || result->status > 299) return fail(llm_http_error(result->status, result->body));

  auto parsed = parse_embeddings(result->body);
  if (!parsed) return fail(ErrorCode::Protocol, "Embeddings JSON响应解析失败: " + parsed.error().to_string());
  if (parsed->empty()) return fail(ErrorCode::Protocol, "Embeddings 响应 data 为空");
  return std::move(parsed->front());
}

Result<std::vector<float>> RealLLMChatClient::embeddings(std::string_view model,
                                                         std::string_view input) const {
  return create_embeddings(*this, model, input);
}

}  // namespace torvik::llm
