#pragma once

// The package installer: turns one package record into a ready-to-start
// server folder. The archive comes from the download cache, a local file
// ("file://" source) or an HTTP(S) download with a progress bar; it is
// checked against its SHA-256, unpacked into a fresh staging folder in the
// downloads folder, given its pip or npm packages and its start scripts, and
// only then renamed to installed/<id>. A failed install removes its staging
// folder, so no half-installed package is left behind.
//
// The installer keeps no state between calls; its state is the two folders.
// Installs of different packages may run on different threads; two installs
// of the same package at once are not guarded against.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "mcp_package/package.h"

namespace torvik::mcp_package {

class PackageInstaller {
 public:
  // `installed_dir` holds one folder per installed package, `downloads_dir`
  // the download cache; both are created when missing.
  PackageInstaller(std::filesystem::path installed_dir, std::filesystem::path downloads_dir);

  const std::filesystem::path& installed_dir() const { return installed_dir_; }
  const std::filesystem::path& downloads_dir() const { return downloads_dir_; }

  // Installs `package` and returns its install folder; when anything already
  // exists at that path it is returned at once. Blocks until pip or npm
  // (when the runtime needs them) have ended. The error's message is the one
  // shown to the user.
  Result<std::filesystem::path> install_package(const MCPPackage& package) const;

  // The names of the folders in the installed folder (a symbolic link is no
  // folder; a name that is not UTF-8 is skipped). Fails with the OS error
  // when the folder cannot be read.
  Result<std::vector<std::string>> list_installed_packages() const;

  // Removes installed/<id> with everything in it; a symbolic link there is
  // removed itself, never what it points to. "Package <id> is not
  // installed" when nothing is there, or when `id` is no plain folder name.
  Status uninstall_package(std::string_view id) const;

 private:
  Result<std::filesystem::path> fetch_archive(const MCPPackage& package) const;
  Status verify_archive(const MCPPackage& package, const std::filesystem::path& archive) const;
  Status prepare_folder(const MCPPackage& package, const std::filesystem::path& staging,
                        const std::filesystem::path& install_dir) const;

  std::filesystem::path installed_dir_;
  std::filesystem::path downloads_dir_;
};

// Unpacks `archive` into the existing folder `destination`, the format
// chosen by the file extension: ".zip" a zip archive read through its
// central directory, ".gz" a gzip-compressed tar archive; any other
// extension unpacks nothing. A zip entry whose name is absolute, carries a
// drive or has a ".." component, or that is anything but a file or a
// folder, fails the unpack with "Unsafe archive entry: <name>" before
// anything of it is written; such tar entries are skipped. An encrypted zip
// entry fails with "Password required to decrypt file", an unknown
// compression method with "Compression method not supported". The first
// failing entry ends the unpack; entries already written stay.
Status unpack_package_archive(const std::filesystem::path& archive, const std::filesystem::path& destination);

// Whether an archive entry name stays below the folder it is unpacked into:
// not absolute ("/" or "\" first), no drive ("C:") and no ".." component.
bool is_safe_entry_name(std::string_view name);

// requirements.txt: each package followed by a line feed.
std::string requirements_txt_text(const std::vector<std::string>& packages);
// package.json: {"dependencies": {<each package, sorted, once>: "latest"},
// "name": id, "version": version}, two blanks of indentation, no final line
// feed.
std::string package_json_text(const MCPPackage& package, const std::vector<std::string>& packages);

}  // namespace torvik::mcp_package
