#pragma once

// Shared pieces of the voice tests: an environment guard for the service
// keys and a sleep that records its waits.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "support/loopback_server.h"
#include "utils/json.h"
#include "voice/whisper_client.h"

namespace torvik::voice::testing {

// Clears the recognition services' key variables for the test and restores
// the whole environment map afterwards.
class ServiceKeysEnv {
 public:
  ServiceKeysEnv() : saved_(platform::env::snapshot()) {
    for (const char* name : {"VOLCENGINE_APP_KEY", "VOLC_APP_KEY", "VOLCENGINE_ACCESS_KEY", "VOLC_ACCESS_KEY",
                             "HUGGINGFACE_API_KEY", "HF_API_KEY", "HF_TOKEN"}) {
      platform::env::unset(name);
    }
  }
  ~ServiceKeysEnv() { platform::env::replace_all(saved_); }
  ServiceKeysEnv(const ServiceKeysEnv&) = delete;
  ServiceKeysEnv& operator=(const ServiceKeysEnv&) = delete;

 private:
  std::map<std::string, std::string> saved_;
};

// A sleep that records each wait in seconds and returns at once.
class RecordedWaits {
 public:
  SleepFunction function() {
    return [this](std::chrono::duration<double> s) {
      std::lock_guard lock(mutex_);
      waits_.push_back(s.count());
    };
  }
  std::vector<double> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<double> waits_;
};

// A successful reply of the flash recognition service with `text`.
inline torvik::testing::Reply flash_text(const std::string& text) {
  auto r = torvik::testing::Reply::json(200, json::dump(json::Json{{"result", {{"text", text}}}}));
  r.headers = {
      {"Content-Type", "application/json"}, {"X-Api-Status-Code", "20000000"}, {"X-Api-Message", "OK"}};
  return r;
}

}  // namespace torvik::voice::testing
