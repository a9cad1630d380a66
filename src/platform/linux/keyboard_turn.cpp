#include "platform/keyboard_turn.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

namespace torvik::platform {
namespace {

// Who holds the keyboard. The pipe is readable while a question waits, so
// that the editor's wait for a key wakes for it.
class Keyboard {
 public:
  Keyboard() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      read_fd_ = fds[0];
      write_fd_ = fds[1];
    }
  }

  void question_begins() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    signal();
    changed_.wait(lock, [&] { return !question_ && (!editor_ || editor_parked_); });
    --waiting_;
    question_ = true;
  }

  void question_ends() {
    std::lock_guard lock(mutex_);
    question_ = false;
    if (waiting_ == 0) drain();
    changed_.notify_all();
  }

  void editor_begins() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !question_ && waiting_ == 0; });
    editor_ = true;
    drain();
  }

  void editor_ends() {
    std::lock_guard lock(mutex_);
    editor_ = false;
    editor_parked_ = false;
    changed_.notify_all();
  }

  void give_way(const std::function<void()>& put_away, const std::function<void()>& take_back) {
    {
      std::lock_guard lock(mutex_);
      if (waiting_ == 0 && !question_) {
        drain();
        return;
      }
    }
    put_away();
    {
      std::unique_lock lock(mutex_);
      editor_parked_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return waiting_ == 0 && !question_; });
      editor_parked_ = false;
      drain();
    }
    take_back();
  }

  int read_fd() const { return read_fd_; }

 private:
  void signal() {
    if (write_fd_ < 0) return;
    const char byte = 'q';
    [[maybe_unused]] const ssize_t n = ::write(write_fd_, &byte, 1);
  }

  void drain() {
    if (read_fd_ < 0) return;
    char buffer[64];
    while (::read(read_fd_, buffer, sizeof buffer) > 0) {
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  int waiting_ = 0;             // questions waiting for their turn
  bool question_ = false;       // a question holds the keyboard
  bool editor_ = false;         // the editor reads a line
  bool editor_parked_ = false;  // ...and has given the terminal up
};

Keyboard& keyboard() {
  static Keyboard* state = new Keyboard();  // lives until the process ends
  return *state;
}

}  // namespace

KeyboardQuestionTurn::KeyboardQuestionTurn() { keyboard().question_begins(); }
KeyboardQuestionTurn::~KeyboardQuestionTurn() { keyboard().question_ends(); }

KeyboardEditorTurn::KeyboardEditorTurn() { keyboard().editor_begins(); }
KeyboardEditorTurn::~KeyboardEditorTurn() { keyboard().editor_ends(); }

int KeyboardEditorTurn::question_waiting_fd() const { return keyboard().read_fd(); }

void KeyboardEditorTurn::give_way(const std::function<void()>& put_away,
                                  const std::function<void()>& take_back) {
  keyboard().give_way(put_away, take_back);
}

}  // namespace torvik::platform
