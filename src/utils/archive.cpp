#include "utils/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <string>
#include <utility>

namespace torvik::archive {

namespace {

constexpr std::size_t kBlockSize = 32768;

struct ReadFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

Error archive_error(struct archive* a, std::string_view fallback) {
  const char* text = archive_error_string(a);
  std::string message = text ? text : std::string(fallback);
  int number = archive_errno(a);
  // libarchive reports a damaged or unknown format as EILSEQ and its own
  // other failures as -1; the rest are the OS's numbers.
  if (number > 0 && number != EILSEQ) {
    return Error::from_errno(number, std::move(message));
  }
  return Error(ErrorCode::Protocol, std::move(message));
}

// The zip reader's word for an entry whose compression method it lacks.
bool is_unknown_method(std::string_view message) {
  return message.find("Unsupported ZIP compression method") != std::string_view::npos;
}

}  // namespace

struct Reader::State {
  std::unique_ptr<struct archive, ReadFree> in;
  std::unique_ptr<struct archive, WriteFree> out;
  struct archive_entry* entry = nullptr;  // owned by `in`
  // The last destination given and its form without links, so that links
  // above the destination do not count as links on the way.
  std::filesystem::path root;
  std::filesystem::path resolved_root;
};

Reader::Reader(std::unique_ptr<State> state) : state_(std::move(state)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

Result<Reader> Reader::open(const std::filesystem::path& path, Format format) {
  auto state = std::make_unique<State>();
  state->in.reset(archive_read_new());
  state->out.reset(archive_write_disk_new());
  if (!state->in || !state->out) return fail(ErrorCode::Io, "cannot allocate the archive reader");
  struct archive* a = state->in.get();
  switch (format) {
    case Format::Zip:
      archive_read_support_format_zip_seekable(a);
      break;
    case Format::TarGzip:
      archive_read_support_filter_gzip(a);
      archive_read_support_format_tar(a);
      break;
  }
  if (archive_read_open_filename(a, path.c_str(), kBlockSize) != ARCHIVE_OK) {
    return fail(archive_error(a, "cannot open the archive"));
  }
  // Times, owners, permissions and attributes are not restored; what the
  // caller did not refuse is still kept from climbing out or through links.
  archive_write_disk_set_options(state->out.get(),
                                 ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  return Reader(std::move(state));
}

Result<std::optional<Entry>> Reader::next() {
  struct archive* a = state_->in.get();
  int rc = archive_read_next_header(a, &state_->entry);
  if (rc == ARCHIVE_EOF) {
    state_->entry = nullptr;
    return std::optional<Entry>{};
  }
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
    state_->entry = nullptr;
    return fail(archive_error(a, "cannot read the archive"));
  }
  struct archive_entry* e = state_->entry;
  Entry out;
  const char* name = archive_entry_pathname_utf8(e);
  if (!name) name = archive_entry_pathname(e);
  out.name = name ? name : "";
  if (archive_entry_hardlink(e) != nullptr) {
    out.type = EntryType::HardLink;
  } else {
    switch (archive_entry_filetype(e)) {
      case AE_IFREG:
        out.type = EntryType::File;
        break;
      case AE_IFDIR:
        out.type = EntryType::Directory;
        break;
      case AE_IFLNK:
        out.type = EntryType::SymbolicLink;
        break;
      default:
        out.type = EntryType::Other;
        break;
    }
  }
  out.encrypted = archive_entry_is_encrypted(e) != 0;
  return std::optional<Entry>(std::move(out));
}

Status Reader::extract_current(const std::filesystem::path& root, std::string_view relative) {
  struct archive_entry* e = state_->entry;
  if (!e) return fail(ErrorCode::InvalidArgument, "no current archive entry");
  auto type = archive_entry_filetype(e);
  if (archive_entry_hardlink(e) != nullptr || (type != AE_IFREG && type != AE_IFDIR)) {
    return fail(ErrorCode::Refused, "only files and folders are extracted");
  }
  struct archive* in = state_->in.get();
  struct archive* out = state_->out.get();

  // A copy of the header with the target path and plain permissions (the
  // process umask applies), without times, owners or attributes.
  std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> target(archive_entry_new(),
                                                                                archive_entry_free);
  if (!target) return fail(ErrorCode::Io, "cannot allocate an archive entry");
  if (state_->root.empty() || state_->root != root) {
    std::error_code ec;
    auto resolved = std::filesystem::canonical(root, ec);
    if (ec) return fail(Error::from_errno(ec.value(), ec.message()));
    state_->root = root;
    state_->resolved_root = std::move(resolved);
  }
  std::filesystem::path full = state_->resolved_root / std::filesystem::path(std::string(relative));
  archive_entry_set_pathname(target.get(), full.c_str());
  archive_entry_set_filetype(target.get(), type);
  archive_entry_set_perm(target.get(), type == AE_IFDIR ? 0777 : 0666);
  if (type == AE_IFREG && archive_entry_size_is_set(e))
    archive_entry_set_size(target.get(), archive_entry_size(e));

  if (archive_write_header(out, target.get()) < ARCHIVE_WARN) return fail(archive_error(out, "cannot write"));
  if (type == AE_IFREG) {
    for (;;) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      int rc = archive_read_data_block(in, &block, &size, &offset);
      if (rc == ARCHIVE_EOF) break;
      if (rc < ARCHIVE_WARN) {
        Error error = archive_error(in, "cannot read the archive entry");
        archive_write_finish_entry(out);
        if (is_unknown_method(error.message())) {
          return fail(ErrorCode::Unavailable, "Compression method not supported");
        }
        return fail(std::move(error));
      }
      if (archive_write_data_block(out, block, size, offset) < ARCHIVE_WARN) {
        Error error = archive_error(out, "cannot write");
        archive_write_finish_entry(out);
        return fail(std::move(error));
      }
    }
  }
  if (archive_write_finish_entry(out) < ARCHIVE_WARN) return fail(archive_error(out, "cannot write"));
  return {};
}

}  // namespace torvik::archive
