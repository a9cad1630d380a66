#pragma once

// Spoken answers: the answer is handed to espeak-ng (Mandarin voice, default
// speed and level) on its standard input only, so no text of the answer can
// become part of a command; the WAV stream it writes on its standard output
// is played on the default output device as it arrives, so the first words
// sound long before the whole answer is synthesised. Every outcome is
// logged; none is an error of the caller.

#include <optional>
#include <string>
#include <string_view>

#include "platform/audio.h"
#include "platform/process.h"

namespace torvik::voice {

inline constexpr std::string_view kVoiceModeLogTarget = "torvik::ui::voice_mode";

// The answer as the synthesizer reads it: line feeds become blanks, carriage
// returns are removed.
std::string speech_input_text(std::string_view answer);

// Speaks answers one after another. The synthesizer's start-up (loading the
// Mandarin voice) takes longer than the first words, so once prepare() has
// been called a spare synthesizer is always started ahead, waiting for its
// input; an answer then sounds as soon as it is synthesised. One thread.
class Speaker {
 public:
  // Starts the spare synthesizer now and a new one after every answer. A
  // start failure here is not reported: the next answer retries and reports.
  void prepare();
  // Speaks `answer` and returns when it has been played (or speaking failed,
  // which is logged at warn level).
  void speak(std::string_view answer, platform::audio::SoundOutput& sound);

 private:
  void start_spare();

  bool keep_spare_ = false;
  std::optional<platform::ChildProcess> spare_;
};

// Speaks `answer` with a synthesizer started for it alone.
void speak_text(std::string_view answer, platform::audio::SoundOutput& sound);

}  // namespace torvik::voice
