#include "global_state/interrupt_signal.h"

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "global_state/abort_flags.h"
#include "platform/environment.h"
#include "platform/fake/key_state_fake.h"

namespace torvik::global_state {
namespace {

using namespace std::chrono_literals;

// Runs wait_for_interrupt on a thread of its own and gives its result.
class Waiter {
 public:
  explicit Waiter(InterruptSignal& signal) {
    std::packaged_task<bool(std::stop_token)> task(
        [&signal](std::stop_token st) { return wait_for_interrupt(signal, st); });
    result_ = task.get_future();
    thread_ = std::jthread(std::move(task));
  }
  // The wait's result; cancels it first when `cancel`.
  bool result(bool cancel = false) {
    if (cancel) thread_.request_stop();
    return result_.get();
  }
  bool finished_within(std::chrono::milliseconds d) {
    return result_.wait_for(d) == std::future_status::ready;
  }

 private:
  std::future<bool> result_;
  std::jthread thread_;
};

// Polls counted before and after a pause; equal when no watcher is polling.
bool polling_stopped(const platform::FakeKeyState& keys) {
  auto before = keys.polls();
  std::this_thread::sleep_for(200ms);
  return keys.polls() == before;
}

TEST(InterruptSignal, EscapeHeldBeforeTheStepFiresAtOnce) {
  platform::FakeKeyState keys;
  keys.press_escape();
  auto signal = create_interrupt_signal();
  ASSERT_TRUE(signal.has_value());
  EXPECT_TRUE(wait_for_interrupt(*signal));
  // The wait took the watcher over and ended it; later waits are inert.
  std::stop_source cancel;
  cancel.request_stop();
  EXPECT_FALSE(wait_for_interrupt(*signal, cancel.get_token()));
  EXPECT_TRUE(polling_stopped(keys));
}

TEST(InterruptSignal, EscapePressedWhileWaitingEndsTheWait) {
  platform::FakeKeyState keys;
  auto signal = create_interrupt_signal();
  ASSERT_TRUE(signal.has_value());
  Waiter waiter(*signal);
  while (keys.polls() < 2) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(waiter.finished_within(100ms));
  keys.press_escape();
  EXPECT_TRUE(waiter.result());
}

TEST(InterruptSignal, DroppedSignalsStopTheirWatchers) {
  platform::FakeKeyState keys;
  for (int i = 0; i < 20; ++i) {
    auto signal = create_interrupt_signal();
    ASSERT_TRUE(signal.has_value());
  }
  // Signals moved around still own exactly one watcher each.
  {
    auto a = create_interrupt_signal();
    ASSERT_TRUE(a.has_value());
    InterruptSignal b = std::move(*a);
    while (keys.polls() == 0) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(polling_stopped(keys));
}

TEST(InterruptSignal, CancelledWaitReturnsFalseAndStopsItsWatcher) {
  platform::FakeKeyState keys;
  auto signal = create_interrupt_signal();
  ASSERT_TRUE(signal.has_value());
  {
    Waiter waiter(*signal);
    while (keys.polls() == 0) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(waiter.result(/*cancel=*/true));
  }
  EXPECT_TRUE(polling_stopped(keys));
  // The watcher is gone: a later press does not reach this signal.
  keys.press_escape();
  std::stop_source cancel;
  cancel.request_stop();
  EXPECT_FALSE(wait_for_interrupt(*signal, cancel.get_token()));
}

TEST(InterruptSignal, SessionFormWatchesItsSessionAndTheGuiStop) {
  remove_session_abort_flag("s1");
  remove_session_abort_flag("s2");
  set_gui_stop_requested(false);

  InterruptSignal s1 = create_session_interrupt_signal("s1");
  InterruptSignal s2 = create_session_interrupt_signal("s2");
  ASSERT_EQ(s1.session_id(), "s1");
  {
    Waiter w1(s1);
    Waiter w2(s2);
    set_session_abort_flag("s1");
    EXPECT_TRUE(w1.result());
    EXPECT_FALSE(w2.finished_within(200ms));
    EXPECT_FALSE(w2.result(/*cancel=*/true));
  }
  // Session waits can be repeated.
  EXPECT_TRUE(wait_for_interrupt(s1));
  remove_session_abort_flag("s1");

  // The GUI stop flag ends the waits of every session.
  {
    Waiter w1(s1);
    Waiter w2(s2);
    set_gui_stop_requested(true);
    EXPECT_TRUE(w1.result());
    EXPECT_TRUE(w2.result());
  }
  set_gui_stop_requested(false);
}

TEST(InterruptSignal, InertFormEndsOnlyByCancellation) {
  platform::FakeKeyState keys;
  keys.press_escape();
  set_gui_stop_requested(true);
  set_session_abort_flag("cli-default");
  InterruptSignal inert = create_inert_interrupt_signal();
  EXPECT_FALSE(inert.session_id().has_value());
  {
    Waiter waiter(inert);
    EXPECT_FALSE(waiter.finished_within(200ms));
    EXPECT_FALSE(waiter.result(/*cancel=*/true));
  }
  EXPECT_EQ(keys.polls(), 0u);
  set_gui_stop_requested(false);
  remove_session_abort_flag("cli-default");
}

TEST(InterruptSignal, EscapeKeyWait) {
  platform::FakeKeyState keys;
  {
    std::stop_source cancel;
    std::packaged_task<bool()> task([&] { return wait_for_escape_key(cancel.get_token()); });
    auto result = task.get_future();
    std::jthread t(std::move(task));
    while (keys.polls() < 2) std::this_thread::sleep_for(10ms);
    cancel.request_stop();
    EXPECT_FALSE(result.get());
  }
  keys.press_escape();
  EXPECT_TRUE(wait_for_escape_key());
  // A press is not consumed: every watcher sees it.
  EXPECT_TRUE(wait_for_escape_key());
}

// A keymap reading that overlaps an Escape juvo presses itself is not the
// user's key: held down before, during or across the reading, it is not seen;
// before and after, the user's key is.
TEST(KeyState, JuvosOwnEscapeIsNotTheUsers) {
  // A source whose reading runs while `during` does: the press juvo makes
  // begins or ends between the reading's start and its answer.
  struct OverlappedSource final : platform::KeyStateSource {
    std::function<void()> during;
    bool is_escape_down() override {
      if (during) during();
      return true;
    }
  } source;
  platform::set_key_state_source(&source);
  EXPECT_TRUE(platform::is_escape_key_down());
  {
    platform::OwnEscapePress own;
    EXPECT_FALSE(platform::is_escape_key_down());
  }
  std::optional<platform::OwnEscapePress> own;
  source.during = [&] { own.emplace(); };
  EXPECT_FALSE(platform::is_escape_key_down());  // the press began during the reading
  source.during = [&] { own.reset(); };
  EXPECT_FALSE(platform::is_escape_key_down());  // and ended during the next one
  source.during = {};
  EXPECT_TRUE(platform::is_escape_key_down());
  platform::set_key_state_source(nullptr);
}

TEST(KeyState, NoDisplayMeansNeverPressed) {
  // Without an installed source and without DISPLAY the key is never down.
  EXPECT_EXIT(
      {
        platform::set_key_state_source(nullptr);
        platform::env::unset("DISPLAY");
        std::exit(platform::is_escape_key_down() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace torvik::global_state
