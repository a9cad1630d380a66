#include "tools/file/file_tool.h"

#include <cerrno>
#include <random>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/file_handle.h"
#include "tools/security/path_validator.h"
#include "utils/encoding.h"
#include "utils/text.h"

namespace torvik::tools::file {
namespace fs = std::filesystem;

FileTool::FileTool(std::string name, std::string description, json::Json parameters, std::string working_dir)
    : name_(std::move(name)),
      description_(std::move(description)),
      parameters_(std::move(parameters)),
      working_dir_(std::move(working_dir)) {}

Result<fs::path> FileTool::resolve(std::string_view path) const {
  return security::validate_path(fs::path(working_dir_), path);
}

Result<security::CheckedPath> FileTool::check(std::string_view path) const {
  return security::check_path(fs::path(working_dir_), path);
}

std::string path_text(const fs::path& path) { return text::utf8_lossy(path.string()); }

std::optional<fs::path> path_below(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (const auto& component : base) {
    if (component.empty()) continue;  // a trailing separator
    while (p != path.end() && p->empty()) ++p;
    if (p == path.end() || *p != component) return std::nullopt;
    ++p;
  }
  fs::path rest;
  for (; p != path.end(); ++p) {
    if (!p->empty()) rest /= *p;
  }
  return rest;
}

std::string relative_text(const fs::path& path, const fs::path& base) {
  auto below = path_below(path, base);
  return path_text(below ? *below : path);
}

std::chrono::sys_time<std::chrono::nanoseconds> to_sys_time(fs::file_time_type time) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::file_clock::to_sys(time));
}

std::optional<std::string> format_utc_time(fs::file_time_type time) {
  auto sys = to_sys_time(time);
  if (sys < std::chrono::sys_time<std::chrono::nanoseconds>{}) return std::nullopt;
  auto seconds = std::chrono::floor<std::chrono::seconds>(sys);
  return text::utc_date_time_text(seconds);
}

Result<PathKind> path_kind(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) return PathKind::Missing;
  if (ec) return fail(Error::from_errno(ec.value(), ec.message()));
  if (fs::is_regular_file(status)) return PathKind::RegularFile;
  if (fs::is_directory(status)) return PathKind::Directory;
  return PathKind::Other;
}

fs::path backup_path(const fs::path& path) {
  std::string extension = path.extension().string();
  if (!extension.empty()) extension.erase(0, 1);  // the dot
  // The new extension "<old>.bak" is joined to the stem with a dot of its
  // own, so a name without extension gets two dots.
  return path.parent_path() / (path.stem().string() + "." + extension + ".bak");
}

namespace {

constexpr std::string_view kTempAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kTempAttempts = 65536;
// What a new file is created with before the umask: read and write for all.
constexpr fs::perms kNewFileBits = static_cast<fs::perms>(0666);

std::string random_temp_name() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kTempAlphabet.size() - 1);
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i) name.push_back(kTempAlphabet[pick(generator)]);
  return name;
}

}  // namespace

CheckedTarget::CheckedTarget(security::CheckedPath checked)
    : checked_(std::move(checked)),
      relative_(checked_.confined() ? checked_.below : checked_.path.filename()),
      last_(checked_.confined() ? platform::LastLink::Follow : platform::LastLink::Refuse) {}

bool CheckedTarget::leads_out(const Error& cause) const {
  // Beneath its folder the target's own opens follow links, so the only
  // refusal there is a path leading out of the folder.
  return checked_.confined() && cause.code() == ErrorCode::Refused;
}

Error CheckedTarget::step_error(std::string_view prefix, const Error& cause) const {
  if (leads_out(cause)) return checked_.outside_error();
  return error_with_prefix(prefix, cause);
}

Result<platform::Folder> CheckedTarget::folder() const {
  if (checked_.confined()) return platform::Folder::open(checked_.folder);
  JUVO_ASSIGN_OR_RETURN(platform::Folder parent, platform::Folder::open(checked_.path.parent_path()));
  if (checked_.parent_identity) {
    JUVO_ASSIGN_OR_RETURN(platform::FileIdentity identity, parent.identity());
    if (identity != *checked_.parent_identity)
      return fail(ErrorCode::Refused, "the folder changed after the path was checked");
  }
  return parent;
}

Status CheckedTarget::check_identity(const platform::FileIdentity& identity) const {
  if (checked_.confined() || !checked_.identity) return {};
  if (identity != *checked_.identity)
    return fail(ErrorCode::Refused, "the file changed after the path was checked");
  return {};
}

Status CheckedTarget::check_identity(const platform::File& file) const {
  if (checked_.confined() || !checked_.identity) return {};
  JUVO_ASSIGN_OR_RETURN(platform::FileInfo info, file.info());
  return check_identity(info.identity);
}

Result<PathKind> CheckedTarget::kind() const {
  auto missing = [](const Error& error) { return error.os_errno() == ENOENT || error.os_errno() == ENOTDIR; };
  auto base = folder();
  if (!base) {
    if (missing(base.error())) return PathKind::Missing;
    return std::unexpected(base.error());
  }
  auto info = base->info(relative_, last_);
  if (!info) {
    if (missing(info.error())) return PathKind::Missing;
    return std::unexpected(info.error());
  }
  if (!*info) return PathKind::Missing;
  if ((*info)->regular) return PathKind::RegularFile;
  if ((*info)->directory) return PathKind::Directory;
  return PathKind::Other;
}

Result<platform::Folder> CheckedTarget::open_folder() const {
  JUVO_ASSIGN_OR_RETURN(platform::Folder base, folder());
  JUVO_ASSIGN_OR_RETURN(platform::Folder opened, base.open_folder(relative_, last_));
  JUVO_ASSIGN_OR_RETURN(platform::FileIdentity identity, opened.identity());
  JUVO_TRY(check_identity(identity));
  return opened;
}

Result<platform::File> CheckedTarget::open_read() const {
  JUVO_ASSIGN_OR_RETURN(platform::Folder base, folder());
  JUVO_ASSIGN_OR_RETURN(platform::File file, base.open_read(relative_, last_));
  JUVO_TRY(check_identity(file));
  return file;
}

Result<platform::File> CheckedTarget::open_write() const {
  JUVO_ASSIGN_OR_RETURN(platform::Folder base, folder());
  JUVO_ASSIGN_OR_RETURN(platform::File file, base.open_write(relative_, last_));
  JUVO_TRY(check_identity(file));
  return file;
}

Result<platform::File> CheckedTarget::open_append() const {
  JUVO_ASSIGN_OR_RETURN(platform::Folder base, folder());
  JUVO_ASSIGN_OR_RETURN(platform::File file, base.open_append(relative_, last_));
  JUVO_TRY(check_identity(file));
  return file;
}

Result<platform::File> CheckedTarget::create_truncate() const {
  JUVO_ASSIGN_OR_RETURN(platform::Folder base, folder());
  if (checked_.confined()) return base.create_truncate(relative_, last_);
  // Outside the folders the file is compared with the one judged before a
  // byte of it is cut.
  JUVO_ASSIGN_OR_RETURN(platform::File file, base.open_or_create(relative_, last_, kNewFileBits));
  JUVO_TRY(check_identity(file));
  JUVO_TRY(file.truncate(0));
  return file;
}

Status CheckedTarget::create_parent_directories() const {
  constexpr std::string_view kFailed = "Failed to create parent directory: ";
  if (!checked_.confined()) {
    std::error_code ec;
    fs::create_directories(checked_.path.parent_path(), ec);
    if (ec) return fail(Error::from_errno(ec.value(), std::string(kFailed) + ec.message()));
    return {};
  }
  auto base = platform::Folder::open(checked_.folder);
  if (!base) return fail(step_error(kFailed, base.error()));
  if (auto made = base->create_directories(relative_.parent_path()); !made)
    return fail(step_error(kFailed, made.error()));
  return {};
}

Result<fs::path> CheckedTarget::copy_to_backup() const {
  auto failed = [](const Error& cause) {
    return fail(error_with_prefix("Failed to create backup: ", cause));
  };
  auto base = folder();
  if (!base) return failed(base.error());
  auto source = base->open_read(relative_, last_);
  if (!source) return failed(source.error());
  if (auto same = check_identity(*source); !same) return failed(same.error());
  auto source_info = source->info();
  if (!source_info) return failed(source_info.error());

  // The backup's own name is never followed: a link there is refused.
  fs::path backup_relative = backup_path(relative_);
  auto backup = base->open_or_create(backup_relative, platform::LastLink::Refuse, source_info->permissions);
  if (!backup) return failed(backup.error());
  auto backup_info = backup->info();
  if (!backup_info) return failed(backup_info.error());
  if (!backup_info->regular) return failed(Error(ErrorCode::InvalidArgument, "not a regular file"));
  // Cutting the backup must not cut the file itself (a hard link of it).
  if (backup_info->identity == source_info->identity)
    return failed(Error(ErrorCode::AlreadyExists, "the backup path names the file itself"));

  Status copied = backup->truncate(0);
  char buffer[65536];
  while (copied) {
    auto n = source->read(buffer, sizeof buffer);
    if (!n) {
      copied = std::unexpected(n.error());
      break;
    }
    if (*n == 0) break;
    copied = backup->write_all(std::string_view(buffer, *n));
  }
  if (copied) copied = backup->set_permissions(source_info->permissions);
  if (copied) copied = backup->close();
  if (!copied) return failed(copied.error());
  return backup_path(checked_.path);
}

Status replace_via_temp_file(const CheckedTarget& target, std::string_view bytes,
                             std::optional<std::string_view> failure_prefix, std::optional<FileOwner> owner) {
  auto failed = [&](std::string_view step, const std::string& cause, ErrorCode code = ErrorCode::Io,
                    int os_errno = 0) {
    return fail(Error(code, fmt::format("{}{}", failure_prefix.value_or(step), cause), os_errno));
  };
  auto failed_with = [&](std::string_view step, const Error& cause) {
    return fail(target.step_error(failure_prefix.value_or(step), cause));
  };
  constexpr std::string_view kCreateFailed = "Failed to create temp file: ";

  // The target's folder, opened once: the temporary file is created and
  // renamed by name in it.
  auto base = target.folder();
  if (!base) return failed_with(kCreateFailed, base.error());
  const fs::path& relative = target.relative();
  auto parent = base->open_folder(relative.parent_path());
  if (!parent) return failed_with(kCreateFailed, parent.error());
  fs::path name = relative.has_filename() ? relative.filename() : fs::path(".");

  std::optional<fs::perms> permissions;
  if (auto existing = parent->info(name, target.last_link()); existing && *existing && (*existing)->regular)
    permissions = (*existing)->permissions;

  fs::path temp;
  platform::File file;
  for (int attempt = 0; attempt < kTempAttempts && !file.is_open(); ++attempt) {
    fs::path candidate = random_temp_name();
    auto created = parent->create_new(candidate, permissions);
    if (!created) return failed_with(kCreateFailed, created.error());
    if (*created) {
      file = std::move(**created);
      temp = std::move(candidate);
    }
  }
  if (!file.is_open())
    return failed(kCreateFailed, "too many temporary files exist", ErrorCode::AlreadyExists);

  auto discard = [&] { (void)parent->remove(temp); };
  if (owner) {
    if (auto given = file.set_owner(owner->owner, owner->group); !given) {
      (void)file.close();
      discard();
      return failed_with(kCreateFailed, given.error());
    }
  }
  if (auto written = file.write_all(bytes); !written) {
    (void)file.close();
    discard();
    return failed_with("Failed to write to temp file: ", written.error());
  }
  if (auto synced = file.sync(); !synced) {
    (void)file.close();
    discard();
    return failed_with("Failed to sync temp file: ", synced.error());
  }
  if (auto closed = file.close(); !closed) {
    discard();
    return failed_with("Failed to sync temp file: ", closed.error());
  }
  if (auto renamed = parent->rename(temp, name); !renamed) {
    discard();
    return failed_with("Failed to rename temp file: ", renamed.error());
  }
  return {};
}

}  // namespace torvik::tools::file
