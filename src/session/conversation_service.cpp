#include "session/conversation_service.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "config/text_file.h"
#include "platform/files.h"
#include "session/tool_result_spill.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::session {
namespace {

constexpr std::size_t kDefaultContextCount = 3;

// What a request gets when the service is gone: the reason a closed reply
// channel gives.
std::unexpected<Error> actor_dropped() {
  return fail(ErrorCode::Unavailable, "actor dropped: channel closed");
}

HistoryMessage new_message(std::string role, std::string content, MessageImportance importance) {
  HistoryMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.importance = importance;
  return m;
}

// The message of an outcome whose oversized texts were spilled already.
HistoryMessage tool_result_message(const ToolCallOutcome& outcome) {
  HistoryMessage m;
  m.role = "tool_result";
  m.importance = outcome.success ? MessageImportance::Medium : MessageImportance::High;
  m.content = outcome.success ? outcome.content : outcome.error.value_or("");
  if (!text::trim_white_space(outcome.display_content).empty()) m.display_content = outcome.display_content;
  m.tool_call_id = outcome.call_id;
  m.success = outcome.success;
  return m;
}

Status bind_file(ConversationState& state, const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    // Session files and their folders are the user's own (owner-only).
    if (Status made = platform::create_folders(path.parent_path(), platform::FileAccess::UserOnly); !made) {
      // The OS's error number, so that callers can tell a missing parent
      // from a refused one.
      return fail(
          Error::from_errno(made.error().os_errno(),
                            fmt::format("{}: {}", path.parent_path().string(), made.error().message())));
    }
  }
  state.session_file = path;
  // Without messages the file is left as it is, and it may be one that an
  // earlier run left with half a line.
  state.session_file_may_end_inside_line = true;
  if (state.messages.empty()) return {};
  std::string text;
  for (const auto& m : state.messages) text += message_line(m);
  Status written = platform::write_file_atomic(path, text, platform::FileAccess::UserOnly);
  state.session_file_may_end_inside_line = !written;
  return written;
}

// The text of a session file without its lines broken off inside a
// multi-byte character (what a short write or a kill mid-write leaves; the
// next append ends such a line), or nullopt when other bytes are not UTF-8.
std::optional<std::string> without_cut_lines(std::string bytes) {
  if (text::is_valid_utf8(bytes)) return bytes;
  std::string kept;
  kept.reserve(bytes.size());
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    const std::size_t end = lf == std::string_view::npos ? rest.size() : lf + 1;
    const std::string_view line = rest.substr(0, lf == std::string_view::npos ? rest.size() : lf);
    if (text::is_valid_utf8(line)) {
      kept.append(rest.substr(0, end));
    } else {
      const std::size_t cut = text::utf8_cut_point(line);
      if (cut == line.size() || !text::is_valid_utf8(line.substr(0, cut))) return std::nullopt;
    }
    rest.remove_prefix(end);
  }
  return kept;
}

Status load_file(ConversationState& state, const std::filesystem::path& path) {
  // The reader's kinds pass up unchanged: NotFound for a missing file,
  // InvalidArgument for one that is not UTF-8, the OS's kind otherwise.
  JUVO_ASSIGN_OR_RETURN(auto bytes, config::read_file_bytes(path));
  std::optional<std::string> text = without_cut_lines(std::move(bytes));
  if (!text) {
    return fail(
        Error(ErrorCode::InvalidArgument, "stream did not contain valid UTF-8").context(path.string()));
  }
  std::vector<HistoryMessage> loaded = parse_session_file(*text);
  state.messages.assign(std::make_move_iterator(loaded.begin()), std::make_move_iterator(loaded.end()));
  state.total_tokens = 0;
  for (std::size_t i = view_start(state); i < state.messages.size(); ++i) {
    state.total_tokens += state.messages[i].token_count;
  }
  state.session_file = path;
  state.session_file_may_end_inside_line = true;
  // A loaded session starts its own task: nothing of the previous
  // conversation's facts, tool results or compressions carries over.
  state.key_facts.clear();
  state.task_tool_results.clear();
  state.total_compressions = 0;
  state.last_compression.reset();
  return {};
}

void clear(ConversationState& state) {
  state.messages.clear();
  state.task_tool_results.clear();
  state.key_facts.clear();
  state.total_tokens = 0;
  state.total_compressions = 0;
  state.last_compression.reset();
  log::info(kLogTarget, "对话历史已清空");
}

}  // namespace

std::int64_t unix_now_secs() {
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::max<std::int64_t>(secs.count(), 0);
}

// ---- ConversationService ----

ConversationService::ConversationService(ConversationConfig config, UnixClock clock)
    : clock_(clock ? std::move(clock) : UnixClock(unix_now_secs)) {
  state_.config = std::move(config);
  touch();
}

void ConversationService::touch() { last_access_.store(clock_()); }

bool ConversationService::enter() {
  std::unique_lock lock(gate_mutex_);
  gate_cv_.wait(lock, [&] { return next_ticket_ - serving_ <= kRequestQueueCapacity; });
  const std::uint64_t ticket = next_ticket_++;
  gate_cv_.wait(lock, [&] { return serving_ == ticket; });
  if (stopped_) {
    ++serving_;
    serve_posted_locked();
    gate_cv_.notify_all();
    return false;
  }
  return true;
}

void ConversationService::leave() {
  std::lock_guard lock(gate_mutex_);
  ++serving_;
  serve_posted_locked();
  gate_cv_.notify_all();
}

void ConversationService::post_key_fact(std::string fact) {
  touch();
  std::unique_lock lock(gate_mutex_);
  gate_cv_.wait(lock, [&] { return next_ticket_ - serving_ <= kRequestQueueCapacity; });
  posted_facts_.push_back(PostedFact{next_ticket_++, std::move(fact)});
  serve_posted_locked();
  gate_cv_.notify_all();
}

void ConversationService::serve_posted_locked() {
  // No request is being served while a posted one has its turn, so the
  // state is this thread's; a stopped service drops what was posted.
  while (!posted_facts_.empty() && posted_facts_.front().ticket == serving_) {
    std::string fact = std::move(posted_facts_.front().fact);
    posted_facts_.pop_front();
    if (!stopped_ && state_.key_facts.size() < kMaxKeyFacts &&
        std::find(state_.key_facts.begin(), state_.key_facts.end(), fact) == state_.key_facts.end()) {
      state_.key_facts.push_back(std::move(fact));
    }
    ++serving_;
  }
}

template <class R, class F>
R ConversationService::serve(F&& serve_one) {
  touch();
  if (!enter()) return actor_dropped();
  try {
    R reply = serve_one(state_);
    leave();
    return reply;
  } catch (const std::exception& e) {
    log::error(kLogTarget, "ConversationService run error: {}", e.what());
    {
      std::lock_guard lock(gate_mutex_);
      stopped_ = true;
    }
    leave();
    return actor_dropped();
  }
}

// ---- ConversationHandle ----

ConversationHandle::ConversationHandle(std::shared_ptr<ConversationService> service)
    : service_(std::move(service)) {
  if (service_) service_->handles_.fetch_add(1);
}

ConversationHandle::ConversationHandle(const ConversationHandle& other) : ConversationHandle(other.service_) {
  summary_stop_ = other.summary_stop_;
}

ConversationHandle::ConversationHandle(ConversationHandle&& other) noexcept
    : service_(std::move(other.service_)), summary_stop_(std::move(other.summary_stop_)) {}

ConversationHandle& ConversationHandle::operator=(const ConversationHandle& other) {
  if (this != &other) *this = ConversationHandle(other);
  return *this;
}

ConversationHandle& ConversationHandle::operator=(ConversationHandle&& other) noexcept {
  if (this != &other) {
    if (service_) service_->handles_.fetch_sub(1);
    service_ = std::move(other.service_);
    summary_stop_ = std::move(other.summary_stop_);
  }
  return *this;
}

ConversationHandle ConversationHandle::with_summary_stop(SummaryStop stop) const {
  ConversationHandle handle(*this);
  handle.summary_stop_ = std::move(stop);
  return handle;
}

ConversationHandle::~ConversationHandle() {
  if (service_) service_->handles_.fetch_sub(1);
}

Status ConversationHandle::add_message(std::string role, std::string content,
                                       MessageImportance importance) const {
  if (!service_) return actor_dropped();
  return service_->serve<Status>([&](ConversationState& s) -> Status {
    add_history_message(s, new_message(std::move(role), std::move(content), importance), summary_stop_);
    return {};
  });
}

Status ConversationHandle::add_assistant_message(std::string content,
                                                 std::vector<HistoryToolCall> tool_calls) const {
  if (!service_) return actor_dropped();
  return service_->serve<Status>([&](ConversationState& s) -> Status {
    HistoryMessage m = new_message("assistant", std::move(content), MessageImportance::High);
    m.tool_calls = std::move(tool_calls);
    add_history_message(s, std::move(m), summary_stop_);
    return {};
  });
}

Result<ToolCallOutcome> ConversationHandle::add_tool_result(ToolCallOutcome outcome) const {
  if (!service_) return actor_dropped();
  // Spilled before the service is entered: writing a long text to its file
  // holds up no other request.
  spill_oversized_texts(outcome);
  return service_->serve<Result<ToolCallOutcome>>([&](ConversationState& s) -> Result<ToolCallOutcome> {
    add_history_message(s, tool_result_message(outcome), summary_stop_);
    s.task_tool_results.push_back(outcome);
    return std::move(outcome);
  });
}

Status ConversationHandle::bind_file(const std::filesystem::path& path) const {
  if (!service_) return actor_dropped();
  return service_->serve<Status>([&](ConversationState& s) { return session::bind_file(s, path); });
}

Status ConversationHandle::load_file(const std::filesystem::path& path) const {
  if (!service_) return actor_dropped();
  return service_->serve<Status>([&](ConversationState& s) { return session::load_file(s, path); });
}

Result<std::string> ConversationHandle::get_compact_context(std::optional<std::size_t> n) const {
  if (!service_) return actor_dropped();
  return service_->serve<Result<std::string>>([&](const ConversationState& s) -> Result<std::string> {
    return compact_context(s, n.value_or(kDefaultContextCount));
  });
}

Result<std::optional<tools::MediaContent>> ConversationHandle::get_last_tool_media() const {
  if (!service_) return actor_dropped();
  return service_->serve<Result<std::optional<tools::MediaContent>>>(
      [](const ConversationState& s) -> Result<std::optional<tools::MediaContent>> {
        if (s.task_tool_results.empty()) return std::optional<tools::MediaContent>();
        return s.task_tool_results.back().media_content;
      });
}

Result<std::vector<llm::OpenRouterMessage>> ConversationHandle::get_chat_messages() const {
  if (!service_) return actor_dropped();
  return service_->serve<Result<std::vector<llm::OpenRouterMessage>>>(
      [](const ConversationState& s) -> Result<std::vector<llm::OpenRouterMessage>> {
        return build_llm_messages(s);
      });
}

void ConversationHandle::add_key_fact(std::string fact) const {
  if (service_) service_->post_key_fact(std::move(fact));
}

Result<ConversationCounters> ConversationHandle::get_counters() const {
  if (!service_) return actor_dropped();
  return service_->serve<Result<ConversationCounters>>([](const ConversationState& s)
                                                           -> Result<ConversationCounters> {
    return ConversationCounters{s.messages.size(), s.total_tokens, s.total_compressions, s.key_facts.size()};
  });
}

Status ConversationHandle::clear() const {
  if (!service_) return actor_dropped();
  return service_->serve<Status>([](ConversationState& s) -> Status {
    session::clear(s);
    return {};
  });
}

Result<std::uint64_t> ConversationHandle::get_total_tokens() const {
  if (!service_) return actor_dropped();
  return service_->serve<Result<std::uint64_t>>(
      [](const ConversationState& s) -> Result<std::uint64_t> { return s.total_tokens; });
}

Result<ConversationStats> ConversationHandle::get_stats() const {
  if (!service_) return actor_dropped();
  return service_->serve<Result<ConversationStats>>(
      [](const ConversationState& s) -> Result<ConversationStats> {
        return ConversationStats{s.total_compressions, s.last_compression};
      });
}

Result<std::vector<HistoryMessage>> ConversationHandle::get_all_messages() const {
  if (!service_) return actor_dropped();
  return service_->serve<Result<std::vector<HistoryMessage>>>(
      [](const ConversationState& s) -> Result<std::vector<HistoryMessage>> {
        return std::vector<HistoryMessage>(s.messages.begin(), s.messages.end());
      });
}

ConversationHandle spawn_conversation_service(ConversationConfig config, UnixClock clock) {
  return ConversationHandle(std::make_shared<ConversationService>(std::move(config), std::move(clock)));
}

}  // namespace torvik::session
