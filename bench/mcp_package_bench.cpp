// The MCP package installer on large and many-entry archives.
//
// BM_InstallLocalArchive: install_package of a Binary package whose 512 MiB
// zip (one stored entry) comes from a file:// source with its real digest:
// the copy into the cache, the SHA-256 check and the unpack (bytes/s of the
// archive). The archive is copied and hashed in pieces, so the peak resident
// memory (peak_rss_MiB, against peak_rss_before_MiB) must not grow with it.
// BM_DownloadArchive: a 256 MiB archive sent by a loopback server that
// streams the reply from a file, installed from there (download into the
// cache, digest check, unpack); bytes/s and the peak resident memory. The peak only grows, so run each alone:
//   juvo_bench --benchmark_filter=BM_InstallLocalArchive
// BM_UnpackManyEntries: unpack_package_archive of 20,000 small deflated
// entries in 40 folders.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mcp_package/installer.h"
#include "support/zip_writer.h"
#include "utils/hash.h"

namespace {

namespace fs = std::filesystem;
using torvik::mcp_package::MCPPackage;
using torvik::mcp_package::PackageInstaller;

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

// A fresh folder below the system's temporary folder, removed at the end.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "juvo-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

MCPPackage binary_package(std::string url, std::string sha256, std::uint64_t size) {
  MCPPackage p;
  p.id = "big";
  p.name = "Big";
  p.version = "1.0.0";
  p.runtime = torvik::mcp_package::BinaryRuntime{"x64"};
  p.download_url = std::move(url);
  p.size = size;
  p.sha256 = std::move(sha256);
  p.launch_config.command_template = "./server";
  return p;
}

// Installs `package` once per iteration into emptied folders and reports
// bytes/s of `archive_size` and the peak resident memory before and after.
void run_installs(benchmark::State& state, const PackageInstaller& installer, const MCPPackage& package,
                  std::uint64_t archive_size) {
  const double rss_before = peak_rss_mib();
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(installer.installed_dir());
    fs::remove_all(installer.downloads_dir());
    fs::create_directories(installer.installed_dir());
    fs::create_directories(installer.downloads_dir());
    state.ResumeTiming();
    auto installed = installer.install_package(package);
    if (!installed) {
      state.SkipWithError(installed.error().to_string().c_str());
      break;
    }
    bytes += archive_size;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  state.counters["peak_rss_before_MiB"] = rss_before;
}

// A zip with one stored entry of `bytes` bytes, written in pieces.
void write_large_archive(const fs::path& path, std::uint64_t bytes) {
  torvik::testing::ZipWriter writer(path);
  writer.add_large_stored("server.bin", bytes, "juvo package payload ");
  writer.finish();
}

void BM_InstallLocalArchive(benchmark::State& state) {
  constexpr std::uint64_t kBytes = std::uint64_t{512} << 20;
  ScratchFolder scratch;
  fs::path archive = scratch.path() / "big.zip";
  write_large_archive(archive, kBytes);
  auto digest = torvik::utils::sha256_file_hex(archive);
  if (!digest) {
    state.SkipWithError("cannot hash the archive");
    return;
  }
  const auto archive_size = fs::file_size(archive);
  PackageInstaller installer(scratch.path() / "installed", scratch.path() / "downloads");
  MCPPackage package = binary_package("file://" + archive.string(), *digest, archive_size);
  run_installs(state, installer, package, archive_size);
}
BENCHMARK(BM_InstallLocalArchive)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DownloadArchive(benchmark::State& state) {
  constexpr std::uint64_t kBytes = std::uint64_t{256} << 20;
  ScratchFolder scratch;
  fs::path archive = scratch.path() / "served.zip";
  write_large_archive(archive, kBytes);
  const auto archive_size = fs::file_size(archive);
  auto digest = torvik::utils::sha256_file_hex(archive);
  if (!digest) {
    state.SkipWithError("cannot hash the archive");
    return;
  }

  // The server reads the file in 1 MiB pieces as the client takes them.
  httplib::Server server;
  server.Get("/big.zip", [&](const httplib::Request&, httplib::Response& res) {
    auto in = std::make_shared<std::ifstream>(archive, std::ios::binary);
    res.set_content_provider(static_cast<std::size_t>(archive_size), "application/zip",
                             [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               std::vector<char> buffer(std::min<std::size_t>(length, 1 << 20));
                               in->seekg(static_cast<std::streamoff>(offset));
                               in->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                               return sink.write(buffer.data(), static_cast<std::size_t>(in->gcount()));
                             });
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });

  PackageInstaller installer(scratch.path() / "installed", scratch.path() / "downloads");
  MCPPackage package =
      binary_package("http://127.0.0.1:" + std::to_string(port) + "/big.zip", *digest, archive_size);
  // The whole install is measured: the download into the cache, then the
  // digest check and the unpack of what arrived.
  run_installs(state, installer, package, archive_size);
  server.stop();
  thread.join();
}
BENCHMARK(BM_DownloadArchive)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_UnpackManyEntries(benchmark::State& state) {
  constexpr int kEntries = 20000;
  constexpr int kFolders = 40;
  ScratchFolder scratch;
  fs::path archive = scratch.path() / "many.zip";
  {
    torvik::testing::ZipWriter writer(archive);
    for (int i = 0; i < kEntries; ++i) {
      torvik::testing::ZipFixtureEntry entry;
      entry.name = "folder" + std::to_string(i % kFolders) + "/file" + std::to_string(i) + ".py";
      entry.data =
          "# module " + std::to_string(i) + "\nprint('hello from module " + std::to_string(i) + "')\n";
      writer.add(entry);
    }
    writer.finish();
  }
  fs::path out = scratch.path() / "out";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    fs::create_directories(out);
    state.ResumeTiming();
    auto unpacked = torvik::mcp_package::unpack_package_archive(archive, out);
    if (!unpacked) {
      state.SkipWithError(unpacked.error().to_string().c_str());
      break;
    }
  }
  state.counters["entries"] = kEntries;
}
BENCHMARK(BM_UnpackManyEntries)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
