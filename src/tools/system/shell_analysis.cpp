#include "tools/system/shell_analysis.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "platform/shell.h"
#include "tools/system/log_targets.h"
#include "utils/encoding.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::tools::system {
namespace {

constexpr std::string_view kFullBlock = "\u2588";    // █
constexpr std::string_view kMediumShade = "\u2592";  // ▒

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size()))
    ++n;
  return n;
}

std::string remove_all(std::string_view text, std::string_view part) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, start)) {
    out.append(text.substr(start, at - start));
    start = at + part.size();
  }
  out.append(text.substr(start));
  return out;
}

constexpr std::array<std::string_view, 22> kWingetKeywords = {
    "已找到",      "正在下载",  "已成功",       "已安装",  "已更新",   "已卸载",  "版本",     "授权",
    "Microsoft",   "验证",      "启动",         "程序包",  "安装程序", "http://", "https://", "found",
    "downloading", "installed", "successfully", "version", "verified", "starting"};

bool is_spinner_line(std::string_view line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    if (std::size_t n = text::leading_white_space_length(rest)) {
      rest.remove_prefix(n);
      continue;
    }
    char c = rest.front();
    if (c != '-' && c != '/' && c != '\\' && c != '|') return false;
    rest.remove_prefix(1);
  }
  return true;
}

bool has_ascii_digit(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether a line that holds no keyword is kept (it is judged as progress
// noise otherwise).
bool keep_plain_line(std::string_view line) {
  std::size_t blocks = count_of(line, kFullBlock) + count_of(line, kMediumShade);
  bool spinner = is_spinner_line(line);
  if (contains(line, "KB /") || contains(line, "MB /") || contains(line, "GB /")) {
    return blocks == 0 && !spinner;
  }
  if (contains(line, " / ")) {
    if (blocks > 3) return false;
    if (has_ascii_digit(line)) return blocks == 0 && !spinner;
    return !spinner;
  }
  return blocks <= 3 && !spinner;
}

constexpr std::string_view kFindstrNote =
    "💡 findstr提示:\n   当 findstr 未找到匹配内容时，也会返回退出码 1。\n"
    "   请尝试移除 '| findstr ...' 后重试，直接阅读原始命令输出以确认是否真的出错。\n\n";

std::string error_block(std::string_view command, std::string_view err) {
  auto words = text::split_words(command);
  std::string_view first = words.empty() ? std::string_view{} : words[0];
  std::optional<std::string_view> second;
  if (words.size() > 1) second = words[1];

  if (contains(err, "no decode delegate for this image format")) {
    return "🔍 ImageMagick格式错误解决方案:\n   1. 检查支持的格式: magick identify -list format\n"
           "   2. 查看命令帮助: magick --help\n   3. 查看convert帮助: magick convert --help\n"
           "   4. 可能需要安装额外的图像格式支持包\n   5. 尝试使用常见格式如 JPG, PNG, GIF 等";
  }
  if (first == "git" || contains(err, "git:")) {
    std::string block = "🔍 Git命令错误解决方案:\n";
    if (second) block += fmt::format("   1. 查看子命令帮助: git {} --help\n", *second);
    block +=
        "   2. 查看Git状态: git status\n   3. 查看所有Git命令: git --help\n"
        "   4. 检查是否在Git仓库中: git rev-parse --git-dir";
    return block;
  }
  if (first == "ffmpeg" || contains(err, "ffmpeg:")) {
    return "🔍 FFmpeg错误解决方案:\n   1. 查看支持格式: ffmpeg -formats\n   2. 查看编解码器: ffmpeg -codecs\n"
           "   3. 查看命令帮助: ffmpeg --help\n   4. 查看完整帮助: ffmpeg -h full";
  }
  if (first == "python" || first == "pip" || contains(err, "python")) {
    return fmt::format(
        "🔍 Python/pip错误解决方案:\n   1. 查看帮助: {} --help\n   2. 检查版本: python --version\n"
        "   3. 查看已安装包: pip list\n   4. 检查环境: python -m pip --version",
        first);
  }
  if (first == "node" || first == "npm" || contains(err, "npm")) {
    return fmt::format(
        "🔍 Node.js/npm错误解决方案:\n   1. 查看帮助: {} --help\n   2. 检查版本: node --version\n"
        "   3. 检查npm: npm --version\n   4. 清理缓存: npm cache clean --force",
        first);
  }
  if (contains(err, "Access is denied") || contains(err, "Permission denied") || contains(err, "权限不足") ||
      contains(err, "access denied")) {
    return "🔍 权限错误解决方案:\n   1. 以管理员身份运行命令提示符\n   2. 检查文件/目录权限\n"
           "   3. 确保文件没有被其他程序占用\n   4. 使用 icacls 检查权限: icacls <文件路径>";
  }
  if (contains(err, "cannot find") || contains(err, "No such file") || contains(err, "系统找不到") ||
      contains(err, "路径不存在")) {
    return "🔍 文件/路径错误解决方案:\n   1. 检查路径是否存在: dir <路径>\n   2. 使用绝对路径而非相对路径\n"
           "   3. 检查文件名拼写\n   4. 确认文件扩展名正确";
  }
  if (contains(err, "not recognized") || contains(err, "command not found") ||
      contains(err, "不是内部或外部命令")) {
    return "🔍 命令未找到解决方案:\n   1. 检查程序是否已安装\n   2. 查找命令位置: where <命令名>\n"
           "   3. 检查PATH环境变量\n   4. 尝试使用完整路径执行";
  }
  return fmt::format(
      "🔍 通用错误解决方案:\n   1. 查看命令帮助: {0} --help\n   2. 或尝试: {0} /?\n"
      "   3. 检查命令语法是否正确\n   4. 确认所有参数都正确",
      first);
}

}  // namespace

std::string decode_command_output(std::string bytes, OutputStream stream) {
  if (text::is_valid_utf8(bytes)) return bytes;
  for (const text::Encoding* encoding : {&text::Encoding::gbk(), &text::Encoding::gb18030()}) {
    text::Decoder decoder(*encoding);
    auto decoded = decoder.decode(bytes);
    if (!decoded.had_errors) return std::move(decoded.text);
  }
  log::warn(kShellLogTarget, "{} 解码失败（尝试了UTF-8、GBK、GB18030），使用有损解码",
            stream == OutputStream::Stdout ? "stdout" : "stderr");
  return text::utf8_lossy(bytes);
}

std::string filter_winget_output(std::string text, std::string_view command) {
  if (!contains(text::to_lower(command), "winget")) return text;
  std::string unified = std::move(text);
  std::replace(unified.begin(), unified.end(), '\r', '\n');

  std::vector<std::string> kept;
  for (std::string_view raw : text::split_lines(unified)) {
    std::string_view line = text::trim_white_space(raw);
    if (line.empty()) continue;
    bool keyword = std::any_of(kWingetKeywords.begin(), kWingetKeywords.end(),
                               [&](std::string_view k) { return contains(line, k); });
    if (keyword) {
      std::string cleaned = remove_all(remove_all(line, kFullBlock), kMediumShade);
      std::string_view rest = text::trim_white_space(cleaned);
      if (!rest.empty()) kept.emplace_back(rest);
      continue;
    }
    if (keep_plain_line(line)) kept.emplace_back(line);
  }
  std::vector<std::string> joined;
  for (auto& line : kept) {
    if (text::is_blank(line) && !joined.empty() && text::is_blank(joined.back())) continue;
    joined.push_back(std::move(line));
  }
  return text::join(joined, "\n");
}

std::string build_error_hints(std::string_view command, std::string_view stderr_text) {
  std::string hints;
  if (contains(text::to_lower(command), "findstr")) hints += kFindstrNote;
  hints += error_block(command, stderr_text);
  return hints;
}

json::Json collect_validated_paths(std::string_view command) {
  std::vector<std::string> candidates;

  // Quoted texts: a quote outside any quotation opens one, the same
  // character closes it; the other quote inside is ordinary text.
  char open = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (open == 0 && (c == '\'' || c == '"')) {
      open = c;
      start = i + 1;
    } else if (open != 0 && c == open) {
      std::string_view quoted = text::trim_white_space(command.substr(start, i - start));
      if (!quoted.empty()) candidates.emplace_back(quoted);
      open = 0;
    }
  }
  for (std::string_view word : text::split_words(command)) {
    while (!word.empty() && (word.front() == '\'' || word.front() == '"')) word.remove_prefix(1);
    while (!word.empty() && (word.back() == '\'' || word.back() == '"')) word.remove_suffix(1);
    candidates.emplace_back(word);
  }
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

  json::Json facts = json::Json::array();
  for (const auto& candidate : candidates) {
    if (candidate.empty() || !std::filesystem::path(candidate).is_absolute()) continue;
    platform::PathFacts f = platform::path_facts(candidate);
    json::Json entry = json::Json::object();
    entry["path"] = candidate;
    entry["exists"] = f.exists;
    entry["is_file"] = f.is_file;
    entry["size_bytes"] = f.size_bytes ? json::Json(*f.size_bytes) : json::Json(nullptr);
    facts.push_back(std::move(entry));
  }
  return facts;
}

std::string classify_operation_category(std::string_view command) {
  std::string lowered = text::to_lower(command);
  if (contains(lowered, "ffmpeg")) return "audio_video";
  if (contains(lowered, "magick")) return "image";
  if (contains(lowered, "pandoc")) return "document";
  return "generic";
}

std::string last_lines(std::string_view text, std::size_t count) {
  auto lines = text::split_lines(text);
  std::size_t skip = lines.size() > count ? lines.size() - count : 0;
  return text::join(
      std::vector<std::string_view>(lines.begin() + static_cast<std::ptrdiff_t>(skip), lines.end()), "\n");
}

std::string display_cut(std::string_view text) {
  constexpr std::size_t kShown = 5;
  const auto lines = text::split_lines(text);
  const std::size_t shown = std::min(lines.size(), kShown);
  // The visible form is written straight from the lines, in a string
  // reserved once: a huge line is copied once, into what is shown.
  std::size_t length = 0;
  for (std::size_t i = 0; i < shown; ++i) length += text::visible_controls_length(lines[i]) + 1;
  const std::string more = lines.size() > kShown ? fmt::format("\n...+{}行", lines.size() - kShown) : "";
  std::string out;
  out.reserve(length + more.size());
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out += '\n';
    text::append_visible_controls(lines[i], out);
  }
  out += more;
  return out;
}

}  // namespace torvik::tools::system
