#include "global_state/abort_flags.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace torvik::global_state {
namespace {

// One row of the abort truth table. Session flag "s1" is set when
// `s1_stopped`; the query names `session` (or none).
struct Row {
  bool interrupt;
  bool gui_stop;
  bool s1_stopped;
  std::optional<std::string> session;
  bool expected;
};

// Sets the state of `row`, asks, and restores the state; returns the answer.
bool evaluate(const Row& row) {
  InterruptFlag flag;
  if (row.interrupt) flag.set();
  set_gui_stop_requested(row.gui_stop);
  if (row.s1_stopped) set_session_abort_flag("s1");
  std::optional<std::string_view> session;
  if (row.session) session = *row.session;
  bool answer = is_abort_requested(flag, session);
  set_gui_stop_requested(false);
  remove_session_abort_flag("s1");
  return answer;
}

std::string describe(const Row& r) {
  return "interrupt=" + std::to_string(r.interrupt) + " gui_stop=" + std::to_string(r.gui_stop) +
         " s1_stopped=" + std::to_string(r.s1_stopped) + " session=" + r.session.value_or("<none>");
}

// Rows whose answer does not depend on GUI mode except through the interrupt flag.
std::vector<Row> table(bool gui_mode) {
  const bool interrupt_counts = !gui_mode;
  std::vector<Row> rows;
  for (bool interrupt : {false, true}) {
    for (bool gui_stop : {false, true}) {
      for (bool s1_stopped : {false, true}) {
        for (std::optional<std::string> session :
             {std::optional<std::string>{}, std::optional<std::string>{"s1"},
              std::optional<std::string>{"s2"}, std::optional<std::string>{"S1"}}) {
          bool expected = (interrupt && interrupt_counts) || gui_stop ||
                          (s1_stopped && session == std::optional<std::string>{"s1"});
          rows.push_back({interrupt, gui_stop, s1_stopped, session, expected});
        }
      }
    }
  }
  return rows;
}

TEST(AbortFlags, TruthTableOutsideGuiMode) {
  ASSERT_FALSE(is_gui_mode());
  for (const Row& row : table(false)) {
    EXPECT_EQ(evaluate(row), row.expected) << describe(row);
  }
}

TEST(AbortFlags, TruthTableInGuiModeIgnoresInterruptFlag) {
  // GUI mode is never cleared, so it is switched on in a child process only.
  EXPECT_EXIT(
      {
        set_gui_mode();
        int failures = is_gui_mode() ? 0 : 1;
        for (const Row& row : table(true)) {
          if (evaluate(row) != row.expected) {
            std::fprintf(stderr, "mismatch: %s\n", describe(row).c_str());
            ++failures;
          }
        }
        std::exit(failures == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(AbortFlags, SessionFlagLifecycle) {
  EXPECT_FALSE(is_session_abort_requested("never-seen"));

  set_session_abort_flag("s1");
  EXPECT_TRUE(is_session_abort_requested("s1"));
  EXPECT_FALSE(is_session_abort_requested("s2"));

  reset_session_abort_flag("s1");
  EXPECT_FALSE(is_session_abort_requested("s1"));
  EXPECT_EQ(lock_session_abort_flags()->count("s1"), 1u);  // reset keeps the entry

  set_session_abort_flag("s1");
  remove_session_abort_flag("s1");
  EXPECT_FALSE(is_session_abort_requested("s1"));
  EXPECT_EQ(lock_session_abort_flags()->count("s1"), 0u);
  remove_session_abort_flag("s1");  // absent: nothing happens

  {
    auto locked = lock_session_abort_flags();
    (*locked)["multi"] = true;
  }
  EXPECT_TRUE(is_session_abort_requested("multi"));
  remove_session_abort_flag("multi");
}

TEST(AbortFlags, InterruptFlagCopiesShareOneFlag) {
  InterruptFlag task;
  InterruptFlag watcher_copy = task;
  InterruptFlag other;
  watcher_copy.set();
  EXPECT_TRUE(task.is_set());
  EXPECT_FALSE(other.is_set());
  task.clear();
  EXPECT_FALSE(watcher_copy.is_set());
}

}  // namespace
}  // namespace torvik::global_state
