#include "display/console_renderer.h"

#include <string>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include "platform/terminal.h"

namespace torvik::display {
namespace {

bool is_valid_utf8(const std::string& bytes) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  return status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status);
}

// Removes leading and trailing characters with the Unicode White_Space
// property. `text` must be valid UTF-8.
std::string trim_unicode_whitespace(const std::string& text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(text);
  int32_t begin = 0;
  int32_t end = s.length();
  while (begin < end && u_isUWhiteSpace(s.char32At(begin))) begin = s.moveIndex32(begin, 1);
  while (end > begin) {
    int32_t prev = s.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(s.char32At(prev))) break;
    end = prev;
  }
  std::string out;
  s.tempSubStringBetween(begin, end).toUTF8String(out);
  return out;
}

std::string to_lower_unicode(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace

ConsoleRenderer::ConsoleRenderer(std::FILE* in, std::FILE* out) : in_(in), out_(out) {}

void ConsoleRenderer::write_locked(std::string_view text) {
  // Errors (a closed pipe) lose the output; the caller carries on.
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

void ConsoleRenderer::render_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::lock_guard lock(mutex_);
  write_locked(line);
}

void ConsoleRenderer::render_text(std::string_view text) {
  std::lock_guard lock(mutex_);
  write_locked(text);
}

void ConsoleRenderer::render_message(const std::optional<DisplayMessage>& /*message*/,
                                     bool /*stream*/) {}

std::string ConsoleRenderer::read_line_locked(bool secret) {
  platform::restore_line_mode(in_);
  std::optional<platform::ScopedEchoOff> echo_off;
  if (secret) echo_off.emplace(in_);

  std::string line;
  bool newline = false;
  int c = 0;
  while ((c = std::fgetc(in_)) != EOF) {
    line.push_back(static_cast<char>(c));
    if (c == '\n') {
      newline = true;
      break;
    }
  }
  if (!newline) {
    bool failed = std::ferror(in_) != 0;
    // Clear end-of-input so that a terminal can be read again next time; a
    // pipe at its end answers end-of-input again at once.
    std::clearerr(in_);
    if (failed) return {};
  }
  if (line.empty() || !is_valid_utf8(line)) return {};
  return trim_unicode_whitespace(line);
}

std::string ConsoleRenderer::read_line() {
  std::lock_guard lock(mutex_);
  return read_line_locked(false);
}

std::string ConsoleRenderer::read_secret_line() {
  std::lock_guard lock(mutex_);
  return read_line_locked(true);
}

std::string ConsoleRenderer::request_confirmation(std::optional<std::string_view> prompt,
                                                  std::string_view /*kind*/) {
  if (prompt) {
    std::lock_guard lock(mutex_);
    write_locked(*prompt);
  }
  return to_lower_unicode(read_line());
}

}  // namespace torvik::display
