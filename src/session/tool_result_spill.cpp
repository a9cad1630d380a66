#include "session/tool_result_spill.h"

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "config/paths.h"
#include "platform/files.h"
#include "session/session_message.h"
#include "session/truncate.h"
#include "utils/log.h"
#include "utils/uuid.h"

namespace torvik::session {
namespace {

constexpr std::string_view kSavedAdvice =
    "，如裁剪后的结果不足以解决问题，建议：1、在该文件中搜索关键字；2、分段读取该文件，以找到你所需的内容\n";

// The saved file's path, or nullopt when it could not be written.
std::optional<std::filesystem::path> save_full_text(const std::string& content) {
  const std::filesystem::path dir = temp_dir_path();
  // A tool result may hold anything the tools read: owner-only, as the
  // session that refers to it.
  if (Status made = platform::create_folders(dir, platform::FileAccess::UserOnly); !made) {
    log::warn(kLogTarget, "创建临时目录失败: {}", made.error().message());
    return std::nullopt;
  }
  std::filesystem::path file = dir / fmt::format("tool_result_{}.txt", utils::random_uuid_v4());
  if (auto st = platform::write_file_atomic(file, content, platform::FileAccess::UserOnly); !st) {
    log::warn(kLogTarget, "保存完整工具结果到临时文件失败: {}", st.error().to_string());
    return std::nullopt;
  }
  return file;
}

std::size_t line_of(const std::string& text, std::size_t offset) {
  return static_cast<std::size_t>(
             std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n')) +
         1;
}

}  // namespace

std::filesystem::path temp_dir_path() {
  if (auto base = config::user_base_dir()) return *base / "temp";
  return "temp";
}

namespace {

// The notice naming `saved` (or saying nothing was saved) followed by
// truncate_middle(content, kSpillKeepBytes).
std::string cut_form(const std::string& content, const std::optional<std::filesystem::path>& saved) {
  TruncateResult cut = truncate_middle(content, kSpillKeepBytes);

  std::string notice;
  switch (cut.kind) {
    case TruncateKind::Unchanged:
      break;
    case TruncateKind::MarkerOnly:
      notice = saved ? fmt::format("内容过长, 部分内容被裁剪，原完整内容被保存在{}{}", saved->string(),
                                   kSavedAdvice)
                     : std::string("内容过长, 部分内容被裁剪\n");
      break;
    case TruncateKind::Cut: {
      const std::size_t e = cut.head_end;
      const std::size_t d1 = cut.tail_start > 0 ? cut.tail_start - 1 : 0;
      notice = fmt::format("内容过长, 第{}行/第{}字节到第{}行/第{}字节的内容被裁剪", line_of(content, e), e,
                           line_of(content, d1), d1);
      notice +=
          saved ? fmt::format("，原完整内容被保存在{}{}", saved->string(), kSavedAdvice) : std::string("\n");
      break;
    }
  }
  return notice + cut.text;
}

}  // namespace

std::string spill_tool_result(const std::string& content) {
  return cut_form(content, save_full_text(content));
}

void spill_oversized_texts(tools::ToolExecutionRecord& outcome) {
  // A display text that is the content itself takes the content's cut form
  // (or the content, when it is not oversized) at the end.
  const bool display_is_content = std::exchange(outcome.display_is_content, false);
  const std::array<std::string*, 3> texts = {&outcome.content,
                                             display_is_content ? nullptr : &outcome.display_content,
                                             outcome.error ? &*outcome.error : nullptr};
  std::array<bool, 3> oversized{};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    oversized[i] = texts[i] && estimate_tokens(*texts[i]) > kSpillTokenLimit;
  }
  // An oversized text equal to an earlier one takes that one's cut form; one
  // that begins an earlier one (a shell's output shown alone, kept for the
  // model with its facts after it) is cut from itself but names the file
  // the earlier one was saved to, which holds it whole: saved once.
  // Compared before any is replaced.
  std::array<std::optional<std::size_t>, 3> same_as{};
  std::array<std::optional<std::size_t>, 3> begins{};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    for (std::size_t j = 0; oversized[i] && j < i && !same_as[i]; ++j) {
      if (!oversized[j]) continue;
      if (*texts[j] == *texts[i]) {
        same_as[i] = same_as[j].value_or(j);
      } else if (!begins[i] && !same_as[j] && texts[j]->starts_with(*texts[i])) {
        begins[i] = j;
      }
    }
  }
  std::array<std::optional<std::filesystem::path>, 3> saved{};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!oversized[i]) continue;
    // Assigning frees the whole text: only its cut form is kept.
    if (same_as[i]) {
      *texts[i] = *texts[*same_as[i]];
    } else if (begins[i] && saved[*begins[i]]) {
      *texts[i] = cut_form(*texts[i], saved[*begins[i]]);
    } else {
      saved[i] = save_full_text(*texts[i]);
      *texts[i] = cut_form(*texts[i], saved[i]);
    }
  }
  if (display_is_content) outcome.display_content = outcome.content;
}

}  // namespace torvik::session
