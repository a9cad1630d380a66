#pragma once

// What MCP payloads look like in the trace log: values under keys named like
// a key, token, secret or authorization are replaced, so that a payload can
// be traced without its credentials; long "audio_data" texts are shortened.
// Lines at info and debug level carry only methods, ids, sizes, server names
// and commands.

#include <string>
#include <string_view>
#include <vector>

#include "utils/json.h"

namespace torvik::mcp {

// The text that stands for a hidden value.
inline constexpr std::string_view kRedacted = "[已隐藏]";

// True when `key`, ignoring ASCII case, contains "key", "token", "secret" or
// "authorization".
bool is_secret_key(std::string_view key);

// A copy of `value` in which every object member whose name is_secret_key
// holds kRedacted, at every depth, and every text member "audio_data" longer
// than 20 characters is cut to its first 20 characters followed by "...".
json::Json redact_for_log(const json::Json& value);

// compact JSON text of redact_for_log(value).
std::string redacted_text(const json::Json& value);

// Program arguments joined by single spaces, with the value of a
// secret-looking option hidden: "--api-key=x" and "API_TOKEN=x" keep their
// name, and the argument after an option named like a secret ("--token",
// "--api-key", ...) is hidden.
std::string redacted_args(const std::vector<std::string>& args);

// A list of texts as a log line shows it: ["a", "b"] (each text as a JSON
// string).
std::string debug_list(const std::vector<std::string>& items);

}  // namespace torvik::mcp
