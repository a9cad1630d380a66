#include "llm/http_error.h"

#include <utility>

#include <fmt/format.h>

namespace torvik::llm {

std::string format_llm_http_error(int status, std::string_view body) {
  std::string_view reason = http::reason_phrase(status);
  switch (status) {
    case 401:
      return fmt::format("API认证失败 (401 Unauthorized)\n请检查 LLM_API_KEY 环境变量是否正确设置\n\n {}",
                         body);
    case 403:
      if (body.find("Olvo") != std::string_view::npos || body.find("风险软件") != std::string_view::npos) {
        return fmt::format(
            "⚠️ 网络请求被安全软件拦截\n\n解决方案：\n1. "
            "在Olvo安全软件中添加信任\n"
            "2. 或使用环境变量 OFFLINE_MODE=true 启用离线模式\n3. 或配置本地LLM模型\n\n {}",
            body);
      }
      return fmt::format(
          "API访问被拒绝 (403 Forbidden)\n请检查：\n1. API密钥是否正确\n2. 防火墙或代理设置\n3. "
          "API服务状态\n\n {}",
          body);
    case 429:
      return fmt::format("API速率限制 (429 Too Many Requests)\n请稍后重试或降低请求频率\n\n {}", body);
    default:
      break;
  }
  if (status >= 500 && status <= 599) {
    return fmt::format("服务器错误 ({} {})\n服务暂时不可用，请稍后重试\n\n {}", status, reason, body);
  }
  return fmt::format("LLM API错误 (状态码: {} {}): {}", status,
                     reason.empty() ? "<unknown status code>" : reason, body);
}

ErrorCode llm_http_status_code(int status) {
  if (status == 401 || status == 403) return ErrorCode::PermissionDenied;
  if (status == 429) return ErrorCode::Unavailable;
  if (status >= 400 && status <= 499) return ErrorCode::InvalidArgument;
  if (status >= 500 && status <= 599) return ErrorCode::Unavailable;
  return ErrorCode::Protocol;
}

Error llm_http_error(int status, std::string_view body) {
  return Error(llm_http_status_code(status), format_llm_http_error(status, body));
}

// Kept local to this library until the HTTP client's errors carry their own
// conversion to Error.
}  // namespace torvik::llm
