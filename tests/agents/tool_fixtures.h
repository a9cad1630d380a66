#pragma once

// Tools, renderers and hooks for the tests of the tool stage, the call step
// and the run loop.

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/run_records.h"
#include "support/recording_renderer.h"
#include "tools/tool.h"
#include "tools/tool_result.h"

namespace torvik::agents::testing {

// A tool whose run, validation and confirmation prompt are given by the
// test. It counts its runs and validations and keeps the parameters of the
// last run.
class FakeTool final : public tools::Tool {
 public:
  using Run = std::function<Result<tools::ToolResult>(const json::Json&, const tools::ToolCallContext&)>;

  explicit FakeTool(std::string name, Run run = {}) : name_(std::move(name)), run_(std::move(run)) {}

  // Validation fails unless the parameters hold `key`.
  FakeTool& require(std::string key) {
    required_ = std::move(key);
    return *this;
  }
  FakeTool& ask(std::string prompt) {
    prompt_ = std::move(prompt);
    return *this;
  }

  Result<tools::ToolResult> execute(const json::Json& params,
                                    const tools::ToolCallContext& context) const override {
    {
      std::lock_guard lock(mutex_);
      last_params_ = params;
    }
    runs_.fetch_add(1);
    if (run_) return run_(params, context);
    return tools::ToolResult{"ran " + name_, "shown " + name_, true, std::nullopt, std::nullopt};
  }
  std::string name() const override { return name_; }
  std::string description() const override { return "a test tool"; }
  json::Json parameters() const override { return json::Json{{"type", "object"}}; }
  std::optional<std::string> confirmation_prompt(const json::Json&) const override { return prompt_; }
  Status validate_params(const json::Json& params) const override {
    validations_.fetch_add(1);
    if (required_ && !(params.is_object() && params.contains(*required_))) {
      return fail(ErrorCode::InvalidArgument, "missing " + *required_);
    }
    return {};
  }

  int runs() const { return runs_.load(); }
  int validations() const { return validations_.load(); }
  json::Json last_params() const {
    std::lock_guard lock(mutex_);
    return last_params_;
  }

 private:
  std::string name_;
  Run run_;
  std::optional<std::string> required_;
  std::optional<std::string> prompt_;
  mutable std::atomic<int> runs_{0};
  mutable std::atomic<int> validations_{0};
  mutable std::mutex mutex_;
  mutable json::Json last_params_;
};

// A recording renderer that answers confirmations from a script ("" once it
// is used up) and records each question as "ask:<prompt or ->:<kind>".
class AnsweringRenderer final : public torvik::testing::RecordingRenderer {
 public:
  explicit AnsweringRenderer(std::vector<std::string> answers = {})
      : answers_(answers.begin(), answers.end()) {}
  std::string request_confirmation(std::optional<std::string_view> prompt, std::string_view kind) override {
    record_call("ask:" + std::string(prompt.value_or("-")) + ":" + std::string(kind));
    std::lock_guard lock(mutex_);
    if (answers_.empty()) return {};
    std::string answer = answers_.front();
    answers_.pop_front();
    return answer;
  }

 private:
  std::mutex mutex_;
  std::deque<std::string> answers_;
};

// A hook that records its operations as "<name>.<operation>:<tool>" in a
// shared log and answers pre_execute / post_execute as told.
class LoggingHook final : public ToolHook {
 public:
  LoggingHook(std::string name, std::shared_ptr<std::vector<std::string>> log)
      : name_(std::move(name)), log_(std::move(log)) {}

  std::optional<PreExecuteOutcome> pre;    // none: Continue with the parameters
  std::optional<PostExecuteOutcome> post;  // none: Continue with the record

  PreExecuteOutcome pre_execute(const ReactRunContext&, const ToolCall&, std::string_view tool_name,
                                const json::Json& parameters) override {
    log_->push_back(name_ + ".pre:" + std::string(tool_name));
    if (pre) return *pre;
    return PreExecuteContinue{parameters};
  }
  void before_tool(const ReactRunContext&, const ToolCall&, std::string_view tool_name,
                   const json::Json&) override {
    log_->push_back(name_ + ".before:" + std::string(tool_name));
  }
  PostExecuteOutcome post_execute(const ReactRunContext&, const ToolCall&, std::string_view tool_name,
                                  ToolExecutionRecord record) override {
    log_->push_back(name_ + ".post:" + std::string(tool_name));
    if (post) return *post;
    return PostExecuteContinue{std::move(record)};
  }
  void after_tool(const ReactRunContext&, const ToolCall&, std::string_view tool_name,
                  const ToolExecutionRecord&) override {
    log_->push_back(name_ + ".after:" + std::string(tool_name));
  }

 private:
  std::string name_;
  std::shared_ptr<std::vector<std::string>> log_;
};

inline SharedToolHook guarded(std::unique_ptr<ToolHook> hook) {
  return std::make_shared<GuardedToolHook>(std::move(hook));
}

}  // namespace torvik::agents::testing
