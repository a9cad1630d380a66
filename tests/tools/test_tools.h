#pragma once

// Small tools for the tools-core tests.

#include <string>
#include <utility>

#include "tools/tool.h"

namespace torvik::tools::testing {

// A tool that answers every call with its own tag, so a test can tell which
// of two tools registered under one name ran.
class TaggedTool : public Tool {
 public:
  TaggedTool(std::string name, std::string tag) : name_(std::move(name)), tag_(std::move(tag)) {}

  Result<ToolResult> execute(const json::Json&, const ToolCallContext&) const override {
    return tool_result_success(tag_);
  }
  std::string name() const override { return name_; }
  std::string description() const override { return "Tool " + name_ + " (" + tag_ + ")."; }
  json::Json parameters() const override {
    return json::Json{
        {"type", "object"}, {"properties", json::Json::object()}, {"required", json::Json::array()}};
  }

 private:
  std::string name_;
  std::string tag_;
};

}  // namespace torvik::tools::testing
