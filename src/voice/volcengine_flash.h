#pragma once

// The Volcano Engine (火山引擎) Doubao speech recognition service in its
// one-shot flash form: one WAV file in one request, the text in the reply.
// The keys travel only where the service asks for them (the app key as
// "uid" in the body, both keys in headers); no key, header value or request
// body reaches a log line or an error text.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace torvik::voice {

inline constexpr std::string_view kVolcengineLogTarget = "torvik::voice::volcengine_asr_flash";
// The service's flash recognition endpoint (its documented host).
inline constexpr std::string_view kVolcengineFlashEndpoint =
    "https://openspeech.bytedance.com/api/v3/auc/bigmodel/recognize/flash";
inline constexpr std::string_view kVolcengineResourceId = "volc.bigasr.auc_turbo";
inline constexpr std::chrono::milliseconds kVolcengineTimeout = std::chrono::seconds(120);

// Whether a file of `bytes` bytes is over the service's 100 MB limit
// (104857600 bytes exactly is still sent).
bool flash_audio_too_large(std::size_t bytes);

// The compact JSON body of one recognition: the app key as "uid", the file in
// Base64, and the request parameters, written into one reserved string.
std::string flash_request_body(std::string_view wav, std::string_view app_key);

class VolcengineFlashClient {
 public:
  VolcengineFlashClient(std::string app_key, std::string access_key,
                        std::string endpoint = std::string(kVolcengineFlashEndpoint),
                        std::chrono::milliseconds timeout = kVolcengineTimeout);

  // The recognised text of one WAV file, in simplified characters. No retry.
  Result<std::string> recognize_flash(std::string_view wav) const;

  const std::string& resource_id() const { return resource_id_; }
  const std::string& endpoint() const { return endpoint_; }

 private:
  std::string app_key_;
  std::string access_key_;
  std::string resource_id_;
  std::string endpoint_;
  std::chrono::milliseconds timeout_;
};

// The client with the keys of the environment: VOLCENGINE_APP_KEY (else
// VOLC_APP_KEY) and VOLCENGINE_ACCESS_KEY (else VOLC_ACCESS_KEY). A variable
// counts when set and valid UTF-8; an empty value counts (and stops the
// look-up at that name), then fails as empty.
Result<VolcengineFlashClient> volcengine_client_from_env(
    std::string endpoint = std::string(kVolcengineFlashEndpoint),
    std::chrono::milliseconds timeout = kVolcengineTimeout);

}  // namespace torvik::voice
