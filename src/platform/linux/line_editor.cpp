#include "platform/line_editor.h"

#include <fcntl.h>
#include <histedit.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/key_state.h"
#include "platform/process.h"
#include "platform/terminal.h"
#include "utils/display_width.h"
#include "utils/text.h"

namespace torvik::platform {
namespace {

// Terminal sequences for the hint: grey text, normal text, clear to the end
// of the row.
constexpr std::string_view kGrey = "\x1b[90m";
constexpr std::string_view kNormal = "\x1b[0m";
constexpr std::string_view kClearToEnd = "\x1b[K";

// The editing display needs a multibyte character set; the program's text is
// UTF-8, so a single-byte set ("C") is replaced by the user's or by C.UTF-8.
void select_utf8_character_set() {
  if (MB_CUR_MAX > 1) return;
  if (std::setlocale(LC_CTYPE, "") != nullptr && MB_CUR_MAX > 1) return;
  std::setlocale(LC_CTYPE, "C.UTF-8");
}

struct HistoryDeleter {
  void operator()(History* h) const { history_end(h); }
};
struct EditLineDeleter {
  void operator()(EditLine* el) const { el_end(el); }
};

class LibeditLineEditor final : public LineEditor {
 public:
  LibeditLineEditor(std::FILE* in, std::FILE* out, LineEditorOptions options)
      : in_(in), out_(out), options_(std::move(options)) {}

  Status init() {
    history_.reset(history_init());
    if (!history_) return fail(ErrorCode::Unavailable, "无法创建历史记录");
    HistEvent ev;
    history(history_.get(), &ev, H_SETSIZE, static_cast<int>(options_.max_history));
    history(history_.get(), &ev, H_SETUNIQUE, 1);
    if (!is_terminal(in_)) return {};

    select_utf8_character_set();
    in_fd_ = ::fileno(in_);
    out_fd_ = ::fileno(out_);
    editor_.reset(el_init("juvo", in_, out_, stderr));
    if (!editor_) return fail(ErrorCode::Unavailable, "无法初始化行编辑器");
    EditLine* el = editor_.get();
    el_set(el, EL_CLIENTDATA, static_cast<void*>(this));
    el_set(el, EL_EDITOR, "emacs");
    el_set(el, EL_HIST, history, history_.get());
    el_set(el, EL_PROMPT, &LibeditLineEditor::prompt_of);
    el_set(el, EL_GETCFN, &LibeditLineEditor::read_char_of);
    // Ctrl+C is read as a key while editing, so that it ends this read
    // whichever thread the process's signals would go to.
    el_set(el, EL_SETTY, "-d", "-isig", nullptr);
    el_set(el, EL_ADDFN, "juvo-interrupt", "End the read as interrupted", &LibeditLineEditor::interrupt_of);
    el_set(el, EL_BIND, "^C", "juvo-interrupt", nullptr);
    el_set(el, EL_ADDFN, "juvo-accept-hint", "Append the hint to the line",
           &LibeditLineEditor::accept_hint_of);
    el_set(el, EL_BIND, "^I", "juvo-accept-hint", nullptr);
    return {};
  }

  LineRead read_line(std::string_view prompt) override {
    if (!editor_) return read_plain_line(prompt);
    prompt_.assign(prompt);
    interrupted_ = false;
    read_error_ = 0;
    // The editor draws the prompt before it leaves line mode, so a key
    // pressed as soon as the prompt shows would reach the terminal's own line
    // handling: Ctrl+D there turns into a NUL the editor ignores. Editing mode
    // is taken first; the editor puts line mode back when the read ends.
    el_set(editor_.get(), EL_PREP_TERM, 1);
    // Keys typed right after an Escape that stopped a task come first.
    typed_ahead_ += take_keys_typed_after_escape();
    int count = 0;
    const char* text = el_gets(editor_.get(), &count);
    erase_hint();
    if (interrupted_) return {LineReadStatus::Interrupted, {}, std::nullopt};
    if (text == nullptr) {
      if (count < 0) {
        const int err = read_error_ != 0 ? read_error_ : errno;
        return {LineReadStatus::Failed, {}, Error::from_errno(err, std::strerror(err))};
      }
      return {LineReadStatus::EndOfInput, {}, std::nullopt};
    }
    std::string line(text, static_cast<std::size_t>(count));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return {LineReadStatus::Line, std::move(line), std::nullopt};
  }

  Status add_history(std::string_view line) override {
    HistEvent ev;
    const std::string entry(line);
    // With unique entries on, a repeat of the newest entry is skipped and
    // counts as success.
    if (history(history_.get(), &ev, H_ENTER, entry.c_str()) < 0) {
      return failf(ErrorCode::Io, "无法添加历史记录: {}", ev.str != nullptr ? ev.str : "");
    }
    return {};
  }

  Status load_history(const std::filesystem::path& path) override {
    HistEvent ev;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
      return failf(ErrorCode::NotFound, "历史记录文件不存在: {}", path.string());
    }
    history(history_.get(), &ev, H_CLEAR);
    if (history(history_.get(), &ev, H_LOAD, path.c_str()) < 0) {
      return failf(ErrorCode::Io, "无法读取历史记录文件: {}", path.string());
    }
    return {};
  }

  Status save_history(const std::filesystem::path& path) override {
    // The editor writes its history format to a stream of a real file (it
    // sets the file's mode); the text then replaces the history file whole.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> scratch(std::tmpfile(), &std::fclose);
    if (!scratch) return std::unexpected(Error::from_errno(errno, "tmpfile"));
    HistEvent ev;
    if (history(history_.get(), &ev, H_SAVE_FP, scratch.get()) < 0 || std::fflush(scratch.get()) != 0) {
      return failf(ErrorCode::Io, "无法写出历史记录: {}", path.string());
    }
    std::rewind(scratch.get());
    std::string data;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, scratch.get())) > 0) data.append(buffer, n);
    if (std::ferror(scratch.get()) != 0) return failf(ErrorCode::Io, "无法写出历史记录: {}", path.string());
    return write_file_atomic(path, data, FileAccess::UserOnly);
  }

 private:
  static LibeditLineEditor* self_of(EditLine* el) {
    void* data = nullptr;
    el_get(el, EL_CLIENTDATA, &data);
    return static_cast<LibeditLineEditor*>(data);
  }
  static char* prompt_of(EditLine* el) { return self_of(el)->prompt_.data(); }
  static int read_char_of(EditLine* el, wchar_t* out) { return self_of(el)->read_char(out); }
  static unsigned char interrupt_of(EditLine* el, int /*key*/) {
    self_of(el)->interrupted_ = true;
    return CC_EOF;
  }
  static unsigned char accept_hint_of(EditLine* el, int /*key*/) { return self_of(el)->accept_hint(); }

  // Reads one character for the editor: 1 with `*out` set, 0 at end of
  // input, -1 on a read error. Before waiting for a key the hint of the line
  // is drawn; the key then wipes it, so the editor's picture of the screen
  // stays right.
  int read_char(wchar_t* out) {
    if (!input_pending()) draw_hint();
    unsigned char lead = 0;
    const int got = read_byte(lead);
    erase_hint();
    if (got <= 0) return got;
    int continuation = 0;
    char32_t cp = lead;
    if (lead >= 0xC2 && lead <= 0xDF) {
      continuation = 1;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      continuation = 2;
      cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      continuation = 3;
      cp = lead & 0x07;
    } else if (lead >= 0x80) {
      *out = static_cast<wchar_t>(0xFFFD);
      return 1;
    }
    for (int k = 0; k < continuation; ++k) {
      unsigned char next = 0;
      const int more = read_byte(next);
      if (more <= 0) return more;
      if ((next & 0xC0) != 0x80) {
        *out = static_cast<wchar_t>(0xFFFD);
        return 1;
      }
      cp = (cp << 6) | (next & 0x3F);
    }
    *out = static_cast<wchar_t>(cp);
    return 1;
  }

  int read_byte(unsigned char& byte) {
    if (!typed_ahead_.empty()) {
      byte = static_cast<unsigned char>(typed_ahead_.front());
      typed_ahead_.erase(0, 1);
      return 1;
    }
    for (;;) {
      const ssize_t n = ::read(in_fd_, &byte, 1);
      if (n == 1) return 1;
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      read_error_ = errno;
      return -1;
    }
  }

  bool input_pending() const {
    if (!typed_ahead_.empty()) return true;
    pollfd p{in_fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  std::size_t terminal_columns() const {
    winsize size{};
    if (::ioctl(out_fd_, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
  }

  std::optional<std::string> hint_for_cursor() const {
    if (!options_.hint) return std::nullopt;
    const LineInfo* info = el_line(editor_.get());
    if (info == nullptr || info->cursor != info->lastchar) return std::nullopt;
    const std::string line(info->buffer, static_cast<std::size_t>(info->lastchar - info->buffer));
    auto hint = options_.hint(line);
    if (!hint || hint->empty()) return std::nullopt;
    return hint;
  }

  void draw_hint() {
    auto hint = hint_for_cursor();
    if (!hint) return;
    const LineInfo* info = el_line(editor_.get());
    const std::string line(info->buffer, static_cast<std::size_t>(info->lastchar - info->buffer));
    const std::size_t width = text::display_width(*hint);
    // Only a hint that ends on the cursor's row is drawn.
    if (text::display_width(prompt_) + text::display_width(line) + width >= terminal_columns()) return;
    write_out(fmt::format("{}{}{}\x1b[{}D", kGrey, *hint, kNormal, width));
    hint_shown_ = true;
  }

  void erase_hint() {
    if (!hint_shown_) return;
    hint_shown_ = false;
    write_out(kClearToEnd);
  }

  unsigned char accept_hint() {
    auto hint = hint_for_cursor();
    if (!hint) return CC_NORM;
    if (el_insertstr(editor_.get(), hint->c_str()) != 0) return CC_ERROR;
    return CC_REFRESH;
  }

  void write_out(std::string_view data) {
    without_pipe_signal([&] {
      std::fwrite(data.data(), 1, data.size(), out_);
      std::fflush(out_);
    });
  }

  LineRead read_plain_line(std::string_view prompt) {
    write_out(prompt);
    std::string line;
    int c = 0;
    while ((c = std::fgetc(in_)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    if (c == EOF) {
      const bool failed = std::ferror(in_) != 0;
      const int err = errno;
      std::clearerr(in_);
      if (failed) return {LineReadStatus::Failed, {}, Error::from_errno(err, std::strerror(err))};
      if (line.empty()) return {LineReadStatus::EndOfInput, {}, std::nullopt};
    }
    return {LineReadStatus::Line, text::utf8_lossy(line), std::nullopt};
  }

  std::FILE* in_;
  std::FILE* out_;
  LineEditorOptions options_;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::unique_ptr<History, HistoryDeleter> history_;
  std::unique_ptr<EditLine, EditLineDeleter> editor_;
  std::string prompt_;
  std::string typed_ahead_;  // keys read for the editor before the terminal's
  bool interrupted_ = false;
  bool hint_shown_ = false;
  int read_error_ = 0;
};

}  // namespace

Result<std::unique_ptr<LineEditor>> create_line_editor(std::FILE* in, std::FILE* out,
                                                       LineEditorOptions options) {
  auto editor = std::make_unique<LibeditLineEditor>(in, out, std::move(options));
  JUVO_TRY(editor->init());
  return std::unique_ptr<LineEditor>(std::move(editor));
}

}  // namespace torvik::platform
