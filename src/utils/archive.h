#pragma once

// Reading zip and gzip-compressed tar archives (libarchive), entry by entry.
// A zip archive is read through its central directory, so entries come in
// the directory's order. The caller looks at each entry's header before
// anything of it is written and decides whether to extract it; extraction
// refuses ".." components and writing through symbolic links as a second
// line of defence, restores neither times nor owners nor attributes, and
// creates missing parent folders.
//
// Reader is a move-only owner of the open archive; one thread at a time.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace torvik::archive {

enum class Format {
  Zip,      // central directory first; stored, deflate, bzip2, zstd, LZMA, XZ and PPMd entries
  TarGzip,  // a tar stream inside gzip
};

enum class EntryType { File, Directory, SymbolicLink, HardLink, Other };

struct Entry {
  std::string name;  // the stored path name, as the archive gives it
  EntryType type = EntryType::Other;
  bool encrypted = false;  // the entry's data (or metadata) is encrypted
};

class Reader {
 public:
  // Opens `path` as an archive of `format`; fails with the reader's message
  // when the file cannot be opened or does not start like one.
  static Result<Reader> open(const std::filesystem::path& path, Format format);

  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();

  // The header of the next entry; nullopt after the last one. Entries not
  // extracted are skipped.
  Result<std::optional<Entry>> next();

  // Writes the current entry, a file or a folder, to `root` / `relative`
  // (`relative` is the entry's checked name; `root` must exist), creating
  // missing parent folders; an existing file is replaced. Fails for other
  // entry types, for a ".." component or a symbolic link on the way below
  // `root` (links in `root` itself are followed). A compression method the
  // reader does not know fails with Unavailable "Compression method not
  // supported"; damaged data with the reader's message.
  Status extract_current(const std::filesystem::path& root, std::string_view relative);

 private:
  struct State;
  explicit Reader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace torvik::archive
