#include "platform/line_editor.h"

#include <fcntl.h>
#include <histedit.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/keyboard_turn.h"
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

// The marks a terminal puts around pasted text (bracketed paste).
constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";
// The editor's key that inserts the key after it as it is (Ctrl+V).
constexpr char kQuotedInsert = 0x16;

// Keys typed ahead of the end of a line (the lines after it of a paste that
// the terminal does not mark, or typing while the line is sent) are taken
// from the terminal when the line ends, so that the task the line starts
// does not read them as its keys: they are the next prompts' lines. More is
// taken while it keeps coming this soon, as the pieces of one paste do
// over a slow link, up to kMaxTypedAhead bytes.
constexpr int kTypedAheadGapMilliseconds = 100;
constexpr std::size_t kMaxTypedAhead = 1024 * 1024;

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
    el_set(el, EL_ADDFN, "juvo-accept-hint", "Append the hint shown, else insert a tab",
           &LibeditLineEditor::accept_hint_of);
    el_set(el, EL_BIND, "^I", "juvo-accept-hint", nullptr);
    // Pasted control characters (a tab, an ESC) are inserted through it.
    el_set(el, EL_BIND, "^V", "ed-quoted-insert", nullptr);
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
    int count = 0;
    const char* text = nullptr;
    {
      // The keyboard is the editor's while it reads, unless another
      // thread's question takes a turn (wait_for_key).
      KeyboardEditorTurn turn;
      ScopedBracketedPaste paste(out_);
      turn_ = &turn;
      paste_on_ = paste.active();
      text = el_gets(editor_.get(), &count);
      turn_ = nullptr;
    }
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
    hint_shown_at_key_ = hint_shown_;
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

  // The next byte of the keys for the editor: 1 with `byte` set, 0 at end
  // of input, -1 on a read error. A line break, which ends the line, first
  // takes the keys typed ahead of it from the terminal (take_typed_ahead).
  int read_byte(unsigned char& byte) {
    while (keys_.empty()) {
      const int got = read_keys();
      if (got <= 0) return got;
    }
    byte = static_cast<unsigned char>(keys_.front());
    keys_.erase(0, 1);
    if (byte == '\r' || byte == '\n') take_typed_ahead();
    return 1;
  }

  // Reads the next key from the terminal into keys_: one byte, or a whole
  // paste that the terminal marked, made into keys that insert it as text
  // (see add_pasted). 1, or what read_raw gave.
  int read_keys() {
    wait_for_key();
    unsigned char byte = 0;
    int got = read_raw(byte);
    if (got <= 0) return got;
    if (byte == kPasteStart.front()) {
      std::string seen(1, static_cast<char>(byte));
      while (seen.size() < kPasteStart.size() && kPasteStart.starts_with(seen)) {
        got = read_raw(byte);
        if (got <= 0) {
          keys_ += seen;
          return got;
        }
        seen.push_back(static_cast<char>(byte));
      }
      if (seen == kPasteStart) {
        add_pasted(read_paste());
        return 1;
      }
      // Not a paste: the last byte read may begin a key of its own.
      keys_.append(seen, 0, seen.size() - 1);
      unread_.insert(0, 1, seen.back());
      return 1;
    }
    keys_.push_back(static_cast<char>(byte));
    return 1;
  }

  // Waits until the terminal has a key (or its end) for read_raw. Meanwhile
  // a question another thread asks takes its turn at the keyboard: only
  // here, between two keys, and only while no key is pending, so that no key
  // is split between the editor and the question.
  void wait_for_key() {
    if (turn_ == nullptr || !unread_.empty()) return;
    for (;;) {
      pollfd p[2] = {{in_fd_, POLLIN, 0}, {turn_->question_waiting_fd(), POLLIN, 0}};
      const int ready = ::poll(p, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || p[0].revents != 0) return;
      if ((p[1].revents & POLLIN) != 0) turn_->give_way([this] { put_away(); }, [this] { take_back(); });
    }
  }

  // The prompt and the line typed so far are cleared from the screen and the
  // terminal is put in line mode with echo, for a question's line.
  void put_away() {
    erase_hint();
    const LineInfo* info = el_line(editor_.get());
    std::size_t before_cursor = text::display_width(prompt_);
    if (info != nullptr) {
      before_cursor += text::display_width(
          std::string(info->buffer, static_cast<std::size_t>(info->cursor - info->buffer)));
    }
    const std::size_t columns = terminal_columns();
    const std::size_t rows_up = columns > 0 ? before_cursor / columns : 0;
    std::string clear = "\r";
    if (rows_up > 0) clear += fmt::format("\x1b[{}A", rows_up);
    clear += "\x1b[J";
    if (paste_on_) clear += "\x1b[?2004l";
    write_out(clear);
    el_set(editor_.get(), EL_PREP_TERM, 0);
  }

  // Editing mode again, and the prompt with the line as it was typed.
  void take_back() {
    if (paste_on_) write_out("\x1b[?2004h");
    el_set(editor_.get(), EL_PREP_TERM, 1);
    el_set(editor_.get(), EL_REFRESH);
  }

  // The text of a paste, up to its end mark (or the end of the input).
  std::string read_paste() {
    std::string text;
    unsigned char byte = 0;
    while (!text.ends_with(kPasteEnd) && read_raw(byte) > 0) text.push_back(static_cast<char>(byte));
    if (text.ends_with(kPasteEnd)) text.resize(text.size() - kPasteEnd.size());
    return text;
  }

  // Pasted text as keys: its characters as typed, a control character
  // (a tab, an ESC) after the quoting key so that it is inserted rather
  // than taken as an editing key, and each line break (CR or LF) as the key
  // that ends the line: a paste of several lines gives the lines one by
  // one, each to its read.
  void add_pasted(std::string_view text) {
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte != '\r' && byte != '\n' && (byte < 0x20 || byte == 0x7F)) keys_.push_back(kQuotedInsert);
      keys_.push_back(c);
    }
  }

  // The next byte from the terminal, those read ahead first.
  int read_raw(unsigned char& byte) {
    if (!unread_.empty()) {
      byte = static_cast<unsigned char>(unread_.front());
      unread_.erase(0, 1);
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

  // Reads what was typed ahead and is waiting in the terminal into unread_,
  // and goes on while more comes within kTypedAheadGapMilliseconds.
  void take_typed_ahead() {
    int wait_ms = 0;
    char buffer[4096];
    while (unread_.size() < kMaxTypedAhead) {
      pollfd p{in_fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, wait_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || (p.revents & POLLIN) == 0) return;
      const ssize_t n = ::read(in_fd_, buffer, std::min(sizeof buffer, kMaxTypedAhead - unread_.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      unread_.append(buffer, static_cast<std::size_t>(n));
      wait_ms = kTypedAheadGapMilliseconds;
    }
  }

  bool input_pending() const {
    if (!keys_.empty() || !unread_.empty()) return true;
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

  // Tab: appends the hint that was shown when it was pressed; where none
  // was, the tab is part of the text.
  unsigned char accept_hint() {
    auto hint = hint_shown_at_key_ ? hint_for_cursor() : std::nullopt;
    if (el_insertstr(editor_.get(), hint ? hint->c_str() : "\t") != 0) return CC_ERROR;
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
  std::string keys_;    // keys for the editor, before the terminal's
  std::string unread_;  // bytes read from the terminal ahead of keys_
  bool interrupted_ = false;
  KeyboardEditorTurn* turn_ = nullptr;  // while el_gets reads
  bool paste_on_ = false;               // bracketed paste is on while it reads
  bool hint_shown_ = false;
  bool hint_shown_at_key_ = false;  // the hint was on screen when the last key came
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
