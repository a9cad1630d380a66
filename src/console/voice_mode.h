#pragma once

// Voice mode's start: the recognizer is chosen from the environment, the
// banner shows, and the voice-mode loop runs until the user leaves it. While
// it runs with a terminal on standard input, typed characters are not
// echoed; what was typed meanwhile is discarded at its end, and an
// interrupt or termination request puts the terminal's mode back first.

#include "utils/result.h"
#include "voice/recognizer.h"
#include "voice/voice_loop.h"

namespace torvik::console {

struct VoiceModeSetup {
  voice::VoiceDevices devices;
  // Where the recognition services are reached.
  voice::RecognitionServices services;

  // The system's devices and the services' real addresses.
  static VoiceModeSetup system();
};

// Runs voice mode with `runner` for the recognised texts. Fails with
// "语音引擎初始化失败: " + reason when no recognizer can be made (also
// logged, with service keys hidden).
Status run_voice_mode(voice::VoiceTaskRunner runner, VoiceModeSetup setup = VoiceModeSetup::system());

}  // namespace torvik::console
