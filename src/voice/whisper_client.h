#pragma once

// Hugging Face's hosted inference of the Whisper speech model, in Chinese
// mode: one audio file per request, up to three attempts with growing waits,
// and a wait for the model to load when the service says it is loading.
// The access token is sent only in the Authorization header; log lines show
// the service's replies, never our requests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace torvik::voice {

inline constexpr std::string_view kWhisperLogTarget = "torvik::voice::huggingface_whisper";
// The hosted inference service (its documented address); "/models/" + model
// is appended.
inline constexpr std::string_view kHuggingFaceBaseUrl = "https://api-inference.huggingface.co";
inline constexpr std::string_view kDefaultWhisperModel = "openai/whisper-large-v3-turbo";
inline constexpr std::string_view kWhisperUserAgent = "torvik/0.1.8";
inline constexpr int kWhisperAttempts = 3;

// Waits between attempts; tests pass one that records the waits and returns.
using SleepFunction = std::function<void(std::chrono::duration<double> seconds)>;
void sleep_seconds(std::chrono::duration<double> seconds);

struct WhisperConfig {
  std::string api_key;
  std::string model = std::string(kDefaultWhisperModel);
  std::string base_url = std::string(kHuggingFaceBaseUrl);  // scheme and host, no trailing slash
  std::string language = "zh-CN";
  std::string task = "transcribe";
  std::uint64_t timeout_secs = 60;
};

// "OpenAI Whisper Large v3 Turbo 【中文优化】" and the other labels of the
// client's creation line; the model id itself for other models.
std::string whisper_model_label(std::string_view model);
// The same without "OpenAI " ("Whisper Large v3 Turbo 【中文优化】").
std::string whisper_display_name(std::string_view model);

// "404 Not Found"; "<unknown status code>" in place of a missing phrase.
std::string status_with_reason(int status);

class WhisperClient {
 public:
  // Sets the configuration up for Chinese: language "zh-CN", task
  // "transcribe", and a model id without "whisper-large" replaced by the
  // default model.
  explicit WhisperClient(WhisperConfig config, SleepFunction sleep = sleep_seconds);

  // The transcription of one audio file ("audio/" + format), trimmed and in
  // simplified characters.
  Result<std::string> transcribe_whisper(std::string_view audio, std::string_view format) const;

  const WhisperConfig& config() const { return config_; }
  // base_url + "/models/" + model.
  std::string model_url() const;
  // The time-out of each request.
  std::chrono::milliseconds timeout() const;

 private:
  WhisperConfig config_;
  SleepFunction sleep_;
};

// True when the model answers a GET with a success status, false for any
// other status, an error ("Failed to check model availability: " + reason)
// when no reply came.
Result<bool> check_whisper_availability(const WhisperClient& client);

// The client with the token of HUGGINGFACE_API_KEY, else HF_API_KEY, else
// HF_TOKEN (set and valid UTF-8; an empty value counts, then fails as empty).
Result<WhisperClient> whisper_client_from_env(std::string base_url = std::string(kHuggingFaceBaseUrl),
                                              SleepFunction sleep = sleep_seconds);

}  // namespace torvik::voice
