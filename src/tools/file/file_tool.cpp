#include "tools/file/file_tool.h"

#include <random>
#include <system_error>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "platform/file_handle.h"
#include "tools/security/path_validator.h"
#include "utils/encoding.h"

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
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", seconds);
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

std::string random_temp_name() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kTempAlphabet.size() - 1);
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i) name.push_back(kTempAlphabet[pick(generator)]);
  return name;
}

}  // namespace

Status replace_via_temp_file(const fs::path& target, std::string_view bytes,
                             std::optional<std::string_view> failure_prefix, std::optional<FileOwner> owner) {
  auto failed = [&](std::string_view step, const std::string& cause, ErrorCode code = ErrorCode::Io,
                    int os_errno = 0) {
    return fail(Error(code, fmt::format("{}{}", failure_prefix.value_or(step), cause), os_errno));
  };
  auto failed_with = [&](std::string_view step, const Error& cause) {
    return failed(step, cause.message(), cause.code(), cause.os_errno());
  };
  std::optional<fs::perms> permissions;
  {
    std::error_code ec;
    fs::file_status status = fs::status(target, ec);
    if (!ec && fs::is_regular_file(status)) permissions = status.permissions() & fs::perms::all;
  }

  fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  fs::path temp;
  platform::File file;
  for (int attempt = 0; attempt < kTempAttempts && !file.is_open(); ++attempt) {
    fs::path candidate = folder / random_temp_name();
    auto created = platform::File::create_new(candidate, permissions);
    if (!created) return failed_with("Failed to create temp file: ", created.error());
    if (*created) {
      file = std::move(**created);
      temp = std::move(candidate);
    }
  }
  if (!file.is_open())
    return failed("Failed to create temp file: ", "too many temporary files exist", ErrorCode::AlreadyExists);

  auto discard = [&temp] {
    std::error_code ignored;
    fs::remove(temp, ignored);
  };
  if (owner) {
    if (auto given = file.set_owner(owner->owner, owner->group); !given) {
      (void)file.close();
      discard();
      return failed_with("Failed to create temp file: ", given.error());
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
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec) {
    discard();
    return failed("Failed to rename temp file: ", ec.message(), error_code_from_errno(ec.value()),
                  ec.value());
  }
  return {};
}

}  // namespace torvik::tools::file
