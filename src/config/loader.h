#pragma once

// Loading config.toml into Config (seeding it once from .env, the gateway
// overrides, the key prompt and the registration-token exchange) and the
// small saves that rewrite config.toml from its record. Blocking; callable
// from any thread. config.toml is not locked: concurrent saves follow
// last-writer-wins. Log target: torvik::config::initializer.

#include <string>
#include <string_view>

#include "config/config.h"
#include "config/config_toml.h"
#include "utils/result.h"

namespace torvik::config {

// Builds the run-time configuration. With `quiet` the console lines of the
// key handling are not printed; the "API Key: " prompt and its read happen
// either way. A missing config.toml means every key takes its default; a
// config.toml that does not parse, an unsupported multimodal model and an
// empty answer to the prompt are InvalidArgument; an unknown base directory
// is Unavailable; read, save and exchange errors pass up with their kinds.
Result<Config> load_llm_config(bool quiet);

// Stores `api_key` in config.toml (read, change, rewrite whole, user-only
// permissions).
Status save_api_key_to_config(std::string_view api_key);

// Stores [gui] close_behavior in config.toml.
Status save_close_behavior(CloseBehavior behavior);

// The [gui] settings with their defaults; a file that does not parse counts
// as one without keys.
Result<GuiConfig> load_gui_config();

// The parsed record, or one with every key absent when parsing failed.
ConfigToml config_toml_or_default(const Result<ConfigToml>& parsed);

// config.toml as a record: every key absent when the file does not exist
// (the read is NotFound); the read or parse error (InvalidArgument) otherwise.
// For the window app's settings saves.
Result<ConfigToml> read_config_toml_file();

// Writes `config` over config.toml (parent created, temp file renamed into
// place, user-only permissions).
Status write_config_toml_file(const ConfigToml& config);

// One line read through the process-wide display renderer's read_line.
std::string read_console_line();

}  // namespace torvik::config
