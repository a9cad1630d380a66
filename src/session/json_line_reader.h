#pragma once

// A fast reader for one line of a session file. Session lines are flat
// objects whose values are mostly long strings; the general JSON parser reads
// those a byte at a time, which makes resuming a large session slow. This
// reader scans the object and its string values itself and hands every other
// value (numbers, literals, nested arrays and objects) to the general parser,
// so what it accepts and builds is exactly what the general lenient parse
// would give (later duplicate keys win), except that a line nested deeper
// than json::kDefaultMaxDepth levels (its own object included) is refused.
// Pure function; safe on any thread.

#include <optional>
#include <string_view>

#include "session/session_message.h"
#include "utils/json.h"

namespace torvik::session {

// The JSON object `line` holds, or nullopt when the line is not valid JSON,
// its value is not an object or it nests too deeply. Surrounding JSON white
// space is allowed.
std::optional<json::Json> parse_object_line(std::string_view line);

// The message of a session line of the shape message_line writes (the known
// fields, each once, of the types written, keys in any order), read straight
// into the record without building a JSON value. Nullopt for any other line:
// the caller then reads it through parse_object_line, which decides. Where it
// answers, the message equals what that general reading makes of the line.
std::optional<HistoryMessage> read_message_line(std::string_view line);

// The same reading into `out`, which must be a default-constructed message:
// each field is decoded straight into its place, so a file's messages can be
// built where they are stored. True when the line is of that shape; on false
// `out` holds a partial reading and must be discarded or reset.
bool read_message_line_into(std::string_view line, HistoryMessage& out);

}  // namespace torvik::session
