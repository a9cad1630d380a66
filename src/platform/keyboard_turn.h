#pragma once

// One reader of the console's keyboard at a time. The console's line editor
// reads keys at its prompt; a question that a task asks from another thread
// (a scheduled run's yes/no question) must not read the same keys. The
// question takes its turn: while the editor waits for a key it is asked to
// put its prompt away and give the terminal up (between two keys, never in
// the middle of one), the question is shown and its answer read as a whole
// line, then the editor takes the terminal back and shows its prompt again
// with what had been typed. An editor that starts reading while a question
// is asked waits until it has been answered. Questions are asked one after
// another. Every function here is thread-safe.

#include <functional>

namespace torvik::platform {

// A question's turn at the keyboard, held while the object lives: the
// constructor waits until no editor reads keys (it has given the terminal up)
// and no other question is asked.
class KeyboardQuestionTurn {
 public:
  KeyboardQuestionTurn();
  ~KeyboardQuestionTurn();
  KeyboardQuestionTurn(const KeyboardQuestionTurn&) = delete;
  KeyboardQuestionTurn& operator=(const KeyboardQuestionTurn&) = delete;
};

// The line editor's turn while it reads a line, held while the object
// lives: the constructor waits for a question being asked to be answered.
class KeyboardEditorTurn {
 public:
  KeyboardEditorTurn();
  ~KeyboardEditorTurn();
  KeyboardEditorTurn(const KeyboardEditorTurn&) = delete;
  KeyboardEditorTurn& operator=(const KeyboardEditorTurn&) = delete;

  // A descriptor that polls readable while a question waits for its turn.
  int question_waiting_fd() const;

  // Called by the editor when question_waiting_fd() polls readable and no
  // key is pending: `put_away` (the prompt cleared, the terminal in line
  // mode), then the questions waiting are asked, then `take_back` (editing
  // mode, the prompt and line shown again). Nothing when no question waits
  // after all.
  void give_way(const std::function<void()>& put_away, const std::function<void()>& take_back);
};

}  // namespace torvik::platform
