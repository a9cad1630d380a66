#include "mcp_package/installer.h"

#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "mcp_package/progress_bar.h"
#include "mcp_package/registry.h"
#include "mcp_package/start_script.h"
#include "platform/file_handle.h"
#include "platform/process.h"
#include "utils/archive.h"
#include "utils/hash.h"
#include "utils/http_client.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/text.h"
#include "utils/uuid.h"

namespace torvik::mcp_package {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "torvik::mcp_package::installer";
constexpr std::string_view kFileScheme = "file://";
constexpr std::size_t kCopyChunk = 1 << 20;

bool is_placeholder_digest(std::string_view digest) {
  return digest == "abc123..." || digest == "def456..." || digest == "ghi789...";
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

Status io_error(const std::error_code& ec) { return fail(Error::from_errno(ec.value(), ec.message())); }

Status write_whole_file(const fs::path& path, std::string_view data) {
  JUVO_ASSIGN_OR_RETURN(auto file, platform::File::create_truncate(path));
  JUVO_TRY(file.write_all(data));
  return file.close();
}

Status rename_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return io_error(ec);
  return {};
}

// Removes the staging folder unless the install got as far as renaming it.
class StagingFolder {
 public:
  explicit StagingFolder(fs::path path) : path_(std::move(path)) {}
  ~StagingFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec) log::warn(kTarget, "cannot remove {}: {}", path_.string(), ec.message());
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;

  const fs::path& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

Result<fs::path> make_staging_folder(const fs::path& downloads, std::string_view id) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    fs::path candidate = downloads / fmt::format(".staging-{}-{}", id, utils::random_uuid_v4());
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) return candidate;
    if (ec) return fail(Error::from_errno(ec.value(), ec.message()));
  }
  return fail(ErrorCode::AlreadyExists, "cannot create a staging folder");
}

// Runs pip or npm in `folder` to its end; a non-zero exit is only a warning
// carrying the program's standard error.
Status run_package_tool(std::string program, std::vector<std::string> args, const fs::path& folder,
                        std::string_view warning) {
  platform::SpawnOptions options;
  options.program = std::move(program);
  options.args = std::move(args);
  options.cwd = folder;
  options.stdin_mode = platform::StdioMode::Null;
  options.stdout_mode = platform::StdioMode::Null;
  options.stderr_mode = platform::StdioMode::Pipe;
  auto child = platform::ChildProcess::spawn(options);
  if (!child) return fail(child.error().to_error());
  std::string errors;
  if (auto stderr_pipe = child->take_stderr()) {
    // A read failure only shortens the warning text.
    if (auto read = stderr_pipe->read_to_end(errors); !read) {
      log::debug(kTarget, "reading the standard error of {}: {}", options.program, read.error().to_string());
    }
  }
  JUVO_ASSIGN_OR_RETURN(auto waited, child->wait());
  if (!waited.status.success()) log::warn(kTarget, "{}{}", warning, text::utf8_lossy(errors));
  return {};
}

// Copies `source` to `target` in pieces.
Status copy_file_in_pieces(const fs::path& source, const fs::path& target) {
  JUVO_ASSIGN_OR_RETURN(auto in, platform::File::open_read(source));
  JUVO_ASSIGN_OR_RETURN(auto out, platform::File::create_truncate(target));
  std::vector<char> buffer(kCopyChunk);
  for (;;) {
    JUVO_ASSIGN_OR_RETURN(std::size_t n, in.read(buffer.data(), buffer.size()));
    if (n == 0) break;
    JUVO_TRY(out.write_all(std::string_view(buffer.data(), n)));
  }
  return out.close();
}

}  // namespace

bool is_safe_entry_name(std::string_view name) {
  if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return false;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    return false;
  }
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

Status unpack_package_archive(const fs::path& archive_path, const fs::path& destination) {
  std::string extension = archive_path.extension().string();
  archive::Format format;
  if (extension == ".zip") {
    format = archive::Format::Zip;
  } else if (extension == ".gz") {
    format = archive::Format::TarGzip;
  } else {
    return {};
  }
  JUVO_ASSIGN_OR_RETURN(auto reader, archive::Reader::open(archive_path, format));
  for (;;) {
    JUVO_ASSIGN_OR_RETURN(auto entry, reader.next());
    if (!entry) break;
    bool plain = entry->type == archive::EntryType::File || entry->type == archive::EntryType::Directory;
    if (!plain || !is_safe_entry_name(entry->name)) {
      if (format == archive::Format::TarGzip) continue;
      return failf(ErrorCode::Refused, "Unsafe archive entry: {}", entry->name);
    }
    if (entry->encrypted) return fail(ErrorCode::Unavailable, "Password required to decrypt file");
    JUVO_TRY(reader.extract_current(destination, entry->name));
  }
  return {};
}

std::string requirements_txt_text(const std::vector<std::string>& packages) {
  std::string out;
  for (const auto& p : packages) out += p + "\n";
  return out;
}

std::string package_json_text(const MCPPackage& package, const std::vector<std::string>& packages) {
  json::Json dependencies = json::Json::object();
  for (const auto& p : packages) dependencies[p] = "latest";
  json::Json doc = json::Json::object();
  doc["dependencies"] = std::move(dependencies);
  doc["name"] = package.id;
  doc["version"] = package.version;
  return doc.dump(2, ' ', false, json::Json::error_handler_t::replace);
}

PackageInstaller::PackageInstaller(fs::path installed_dir, fs::path downloads_dir)
    : installed_dir_(std::move(installed_dir)), downloads_dir_(std::move(downloads_dir)) {
  std::error_code ec;
  fs::create_directories(installed_dir_, ec);
  fs::create_directories(downloads_dir_, ec);
}

Result<fs::path> PackageInstaller::fetch_archive(const MCPPackage& package) const {
  fs::path cache = downloads_dir_ / (package.id + "-" + package.version + ".zip");
  if (path_exists(cache)) {
    log::info(kTarget, "使用缓存的下载文件: {}", cache.string());
    return cache;
  }
  log::info(kTarget, "下载 {} ({:.2f} MB)", package.name, static_cast<double>(package.size) / 1048576.0);
  ProgressBar bar(package.size);
  std::error_code ec;
  fs::create_directories(downloads_dir_, ec);
  fs::path partial = cache;
  partial.replace_extension(".tmp");

  const std::string& url = package.download_url;
  if (url.starts_with(kFileScheme)) {
    std::string source = url.substr(kFileScheme.size());
    log::info(kTarget, "使用本地文件: {}", source);
    JUVO_TRY(copy_file_in_pieces(source, partial));
    JUVO_TRY(rename_file(partial, cache));
    log::info(kTarget, "✅ 本地文件复制完成");
    return cache;
  }

  std::optional<int> refused_status;
  std::optional<Error> write_error;
  std::optional<platform::File> out;
  std::uint64_t received = 0;
  http::Request request;
  request.url = url;
  request.follow_redirects = true;
  request.on_head = [&](int status, const http::Headers&) {
    if (status < 200 || status > 299) {
      refused_status = status;
      return false;
    }
    auto file = platform::File::create_truncate(partial);
    if (!file) {
      write_error = file.error();
      return false;
    }
    out = std::move(*file);
    return true;
  };
  request.on_body = [&](std::string_view chunk) {
    if (auto written = out->write_all(chunk); !written) {
      write_error = written.error();
      return false;
    }
    received += chunk.size();
    bar.set_position(received);
    return true;
  };
  auto response = http::perform(request);
  if (refused_status) {
    return failf(ErrorCode::Unavailable, "Download failed: {}", status_text(*refused_status));
  }
  if (write_error) return fail(std::move(*write_error));
  if (!response) return fail(response.error().to_error());
  if (!out) {
    JUVO_ASSIGN_OR_RETURN(out, platform::File::create_truncate(partial));
  }
  JUVO_TRY(out->close());
  bar.finish();
  JUVO_TRY(rename_file(partial, cache));
  return cache;
}

Status PackageInstaller::verify_archive(const MCPPackage& package, const fs::path& archive) const {
  log::info(kTarget, "验证包完整性...");
  // The built-in list's placeholder digests are trusted for local files only:
  // a download is never run unchecked.
  if (package.download_url.starts_with(kFileScheme) && is_placeholder_digest(package.sha256)) {
    log::debug(kTarget, "跳过哈希验证（测试模式）");
    return {};
  }
  JUVO_ASSIGN_OR_RETURN(auto digest, utils::sha256_file_hex(archive));
  if (digest != package.sha256) {
    // A known-bad cache file would fail every later install the same way.
    std::error_code ec;
    fs::remove(archive, ec);
    return failf(ErrorCode::Refused, "Hash mismatch: expected {}, got {}", package.sha256, digest);
  }
  log::info(kTarget, "✅ 包验证成功");
  return {};
}

Status PackageInstaller::prepare_folder(const MCPPackage& package, const fs::path& staging,
                                        const fs::path& install_dir) const {
  if (const auto* python = std::get_if<PythonRuntime>(&package.runtime);
      python && !python->packages.empty()) {
    log::info(kTarget, "安装 Python 依赖...");
    JUVO_TRY(write_whole_file(staging / "requirements.txt", requirements_txt_text(python->packages)));
    JUVO_TRY(run_package_tool("pip", {"install", "-r", "requirements.txt"}, staging, "pip install 失败: "));
  } else if (const auto* node = std::get_if<NodeJsRuntime>(&package.runtime);
             node && !node->packages.empty()) {
    log::info(kTarget, "安装 Node.js 依赖...");
    if (!path_exists(staging / "package.json")) {
      JUVO_TRY(write_whole_file(staging / "package.json", package_json_text(package, node->packages)));
    }
    JUVO_TRY(run_package_tool("npm", {"install"}, staging, "npm install 失败: "));
  }

  log::info(kTarget, "创建启动脚本...");
  JUVO_TRY(write_whole_file(staging / kStartBat, start_bat_text(package.launch_config)));
  log::info(kTarget, "创建启动脚本: {}", (install_dir / kStartBat).string());
  JUVO_TRY(write_whole_file(staging / kStartSh, start_sh_text(package.launch_config)));
  log::info(kTarget, "创建启动脚本: {}", (install_dir / kStartSh).string());
  return {};
}

Result<fs::path> PackageInstaller::install_package(const MCPPackage& package) const {
  log::info(kTarget, "开始安装 {} v{}", package.name, package.version);
  JUVO_TRY(check_package_id(package.id));
  JUVO_TRY(check_package_version(package.version));

  fs::path install_dir = installed_dir_ / package.id;
  if (path_exists(install_dir)) {
    log::info(kTarget, "包 {} 已安装在 {}", package.id, install_dir.string());
    return install_dir;
  }
  JUVO_TRY(check_launch_config(package.launch_config));

  JUVO_ASSIGN_OR_RETURN(auto archive_path, fetch_archive(package));
  JUVO_TRY(verify_archive(package, archive_path));

  log::info(kTarget, "解压包到 {}", install_dir.string());
  std::error_code ec;
  fs::create_directories(installed_dir_, ec);
  if (ec) return fail(Error::from_errno(ec.value(), ec.message()));
  JUVO_ASSIGN_OR_RETURN(auto staging_path, make_staging_folder(downloads_dir_, package.id));
  StagingFolder staging(std::move(staging_path));
  JUVO_TRY(unpack_package_archive(archive_path, staging.path()));
  log::info(kTarget, "✅ 解压完成");

  JUVO_TRY(prepare_folder(package, staging.path(), install_dir));

  // Claim the name with an empty folder (which fails when anything is
  // there), then move the prepared folder onto the claim.
  if (!fs::create_directory(install_dir, ec) || ec) {
    if (!ec) ec = std::make_error_code(std::errc::file_exists);
    return fail(Error::from_errno(ec.value(), ec.message()));
  }
  fs::rename(staging.path(), install_dir, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(install_dir, ignored);
    return fail(Error::from_errno(ec.value(), ec.message()));
  }
  staging.release();
  log::info(kTarget, "✅ 成功安装 {} 到 {}", package.name, install_dir.string());
  return install_dir;
}

Result<std::vector<std::string>> PackageInstaller::list_installed_packages() const {
  std::error_code ec;
  fs::directory_iterator it(installed_dir_, ec);
  if (ec) return fail(io_error(ec).error());
  std::vector<std::string> ids;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    if (!fs::is_directory(status)) continue;
    std::string name = it->path().filename().string();
    if (text::is_valid_utf8(name)) ids.push_back(std::move(name));
  }
  if (ec) return fail(io_error(ec).error());
  return ids;
}

Status PackageInstaller::uninstall_package(std::string_view id) const {
  const fs::path folder = installed_dir_ / id;
  std::error_code ec;
  if (!is_plain_folder_name(id) || !fs::exists(fs::symlink_status(folder, ec))) {
    return failf(ErrorCode::NotFound, "Package {} is not installed", id);
  }
  log::info(kTarget, "卸载包 {} ...", id);
  // remove_all removes a link itself and never follows links inside.
  fs::remove_all(folder, ec);
  if (ec) return io_error(ec);
  log::info(kTarget, "✅ 成功卸载 {}", id);
  return {};
}

}  // namespace torvik::mcp_package
