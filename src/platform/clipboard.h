#pragma once

// The clipboard's text.
//
// Linux: the X CLIPBOARD selection. Setting the text makes this process the
// selection's owner; a thread of its own serves TARGETS, UTF8_STRING and
// STRING to other programs, so the text stays available only while the
// process runs (unless a clipboard manager keeps a copy). Reading converts
// the selection from its owner with a limit of one second, large texts
// included (INCR). Without a display every call fails as Unavailable. Every
// call is thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace torvik::platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // The clipboard's text; nullopt when the clipboard holds no text.
  // Timeout when the owner does not answer in time.
  virtual Result<std::optional<std::string>> get_text() = 0;
  // Puts `text` (UTF-8) on the clipboard.
  virtual Status set_text(std::string_view text) = 0;
  // Empties the clipboard.
  virtual Status clear() = 0;
};

// The installed clipboard (by default the system's).
Clipboard& clipboard();
// Installs `clipboard` (not owned; nullptr restores the system's).
void set_clipboard(Clipboard* clipboard);

}  // namespace torvik::platform
