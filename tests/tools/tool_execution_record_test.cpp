#include "tools/tool_execution_record.h"

#include <gtest/gtest.h>

namespace torvik::tools {
namespace {

TEST(ToolExecutionRecordTest, ErrorRecordCarriesNameParametersAndMessage) {
  const json::Json params = {{"command", "rm -rf /"}, {"timeout", 30}};
  ToolCallOutcome record = tool_error_result("shell", params, "用户拒绝执行");

  EXPECT_EQ(record.tool_name, "shell");
  EXPECT_EQ(record.parameters, params);
  EXPECT_EQ(record.content, "");
  EXPECT_EQ(record.display_content, "Error: 用户拒绝执行");
  EXPECT_EQ(record.error, std::optional<std::string>("用户拒绝执行"));
  EXPECT_EQ(record.call_id, std::nullopt);
  EXPECT_EQ(record.media_content, std::nullopt);
  EXPECT_FALSE(record.success);
}

}  // namespace
}  // namespace torvik::tools
