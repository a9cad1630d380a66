#pragma once

// Speech recognition of one recorded clip. The back end is chosen once, at
// creation, from the environment: the Volcano Engine flash service when its
// keys are set, else Hugging Face's hosted Whisper model after one
// availability probe. Each clip is packed into a 16-bit WAV file in memory
// and sent through the chosen client, which returns simplified Chinese.
// The engine holds no mutable state: calls are independent.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/result.h"
#include "voice/audio_recorder.h"
#include "voice/volcengine_flash.h"
#include "voice/whisper_client.h"

namespace torvik::voice {

inline constexpr std::string_view kRecognizerLogTarget = "torvik::voice::simple_voice";

struct Transcription {
  std::string text;  // as the client returned it, not trimmed
  std::string language = "zh";
  float confidence = 0.95f;
};

class AsrEngine {
 public:
  using Backend = std::variant<VolcengineFlashClient, WhisperClient>;

  // `verbose` enables the engine's own progress lines.
  explicit AsrEngine(Backend backend, bool verbose = true);

  // The text of `clip`, refused when the clip is empty or the text blank.
  Result<Transcription> transcribe_audio(const RecordedAudio& clip) const;

  // {"Volcengine"} or {"HuggingFace"}.
  std::vector<std::string> available_methods() const;
  // "火山引擎豆包语音大模型（文件极速版）", or "HuggingFace " + the model's
  // display name + " (中文API)".
  std::string model_info() const;

  const Backend& backend() const { return backend_; }
  bool verbose() const { return verbose_; }

 private:
  Backend backend_;
  bool verbose_;
};

// Where the recognition services are reached; tests point these at loopback
// servers and record the waits.
struct RecognitionServices {
  std::string volcengine_endpoint = std::string(kVolcengineFlashEndpoint);
  std::string huggingface_base_url = std::string(kHuggingFaceBaseUrl);
  SleepFunction sleep = sleep_seconds;
};

// The recognizer for voice mode, chosen from the environment.
Result<AsrEngine> create_recognizer();
Result<AsrEngine> create_recognizer(const RecognitionServices& services);

}  // namespace torvik::voice
