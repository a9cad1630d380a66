#pragma once

// Voice mode's loop: push-to-talk recordings are recognised, the words run
// as a task, and the answer is spoken, until Escape or a spoken exit word.
// The loop is a blocking function that wakes every 50 ms; the key listener
// and the hold monitor run on threads of their own and only set the shared
// PushToTalkState. It reads no standard input. Every failure inside is
// reported and survived.

#include <functional>
#include <memory>
#include <string>

#include "platform/audio.h"
#include "platform/key_listener.h"
#include "utils/result.h"
#include "voice/push_to_talk.h"
#include "voice/recognizer.h"

namespace torvik::voice {

// Runs one recognised text as a task and returns its answer; blocks until
// the task ends.
using VoiceTaskRunner = std::function<Result<std::string>(std::string)>;

// The devices voice mode works with; the system's, or the test ones.
struct VoiceDevices {
  // A new audio host for each recording's recorder.
  std::function<std::unique_ptr<platform::audio::AudioSystem>()> audio;
  std::shared_ptr<platform::KeyListener> key_listener;
  // Chimes and spoken answers.
  std::shared_ptr<platform::audio::SoundOutput> sound;
  // Speaks one answer; unset: a Speaker on `sound`, prepared when the loop
  // starts (then prepare_speech is its prepare).
  std::function<void(const std::string& answer, platform::audio::SoundOutput& sound)> speak;
  // Called once when the loop starts, before any answer.
  std::function<void()> prepare_speech;
  MonotonicClock clock = [] { return std::chrono::steady_clock::now(); };
  Sleeper sleep = sleep_for;

  // The microphone, the desktop's keys, the default output and espeak-ng.
  static VoiceDevices system();
};

// True when the recognised text, exactly as recognised, ends voice mode: it
// is "退出" or "结束", or holds "exit" or "quit" anywhere.
bool is_exit_words(std::string_view text);

// Runs voice mode until the user leaves it; always succeeds.
Status run_mixed_input_loop(const AsrEngine& recognizer, const VoiceTaskRunner& runner,
                            VoiceDevices& devices);

}  // namespace torvik::voice
