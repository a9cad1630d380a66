#pragma once

// Writes zip archives for tests and benchmarks, entry by entry, including
// the odd ones a careful reader must refuse: names that climb out, symbolic
// links, encrypted entries and unknown compression methods. Each entry is
// written with a local header, its data and a central directory record.
// Header-only; needs zlib (ZLIB::ZLIB). Throws std::runtime_error when the
// file cannot be written.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::testing {

struct ZipFixtureEntry {
  enum class Kind { File, Directory, SymbolicLink };

  std::string name{};  // stored as given ("a/", "../x", "C:/x", ...)
  std::string data{};  // a link's target for SymbolicLink
  Kind kind = Kind::File;
  // 0 stored, 8 deflated; any other number stores the data as it is under
  // that method number.
  std::uint16_t method = 8;
  bool encrypted = false;  // sets the encryption flag; the data is written as it is
};

class ZipWriter {
 public:
  explicit ZipWriter(const std::filesystem::path& path) : file_(std::fopen(path.c_str(), "wb")) {
    if (!file_) throw std::runtime_error("cannot create " + path.string());
  }
  ~ZipWriter() {
    if (file_) finish();
  }
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  void add(const ZipFixtureEntry& entry) {
    std::uint32_t crc =
        crc32(0L, reinterpret_cast<const Bytef*>(entry.data.data()), static_cast<uInt>(entry.data.size()));
    std::string payload = entry.method == 8 ? deflate_raw(entry.data) : entry.data;
    std::uint32_t external = 0;
    switch (entry.kind) {
      case ZipFixtureEntry::Kind::File:
        external = 0100644u << 16;
        break;
      case ZipFixtureEntry::Kind::Directory:
        external = (040755u << 16) | 0x10;
        break;
      case ZipFixtureEntry::Kind::SymbolicLink:
        external = 0120777u << 16;
        break;
    }
    Record r{entry.name,
             entry.method,
             static_cast<std::uint16_t>(entry.encrypted ? 1 : 0),
             crc,
             static_cast<std::uint32_t>(payload.size()),
             static_cast<std::uint32_t>(entry.data.size()),
             external,
             offset_};
    write_local_header(r);
    put(payload);
    records_.push_back(std::move(r));
  }

  // A stored file of `size` bytes made of the repeated `pattern`, written
  // in pieces so that a large entry never sits in memory.
  void add_large_stored(const std::string& name, std::uint64_t size, std::string_view pattern) {
    std::string piece;
    while (piece.size() < (1u << 20)) piece += pattern;
    std::uint32_t crc = 0;
    for (std::uint64_t left = size; left > 0;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
      crc = crc32(crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(n));
      left -= n;
    }
    Record r{
        name,           0,      0, crc, static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(size),
        0100644u << 16, offset_};
    write_local_header(r);
    for (std::uint64_t left = size; left > 0;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
      put(std::string_view(piece.data(), n));
      left -= n;
    }
    records_.push_back(std::move(r));
  }

  // Writes the central directory and closes the file.
  void finish() {
    std::uint32_t directory_start = offset_;
    for (const auto& r : records_) {
      std::string h;
      u32(h, 0x02014b50);
      u16(h, (3 << 8) | 20);  // made by Unix, so the mode in the external attributes counts
      shared_fields(h, r);
      u16(h, 0);
      u16(h, 0);
      u16(h, 0);
      u32(h, r.external);
      u32(h, r.offset);
      h += r.name;
      put(h);
    }
    std::string end;
    u32(end, 0x06054b50);
    u16(end, 0);
    u16(end, 0);
    u16(end, static_cast<std::uint16_t>(records_.size()));
    u16(end, static_cast<std::uint16_t>(records_.size()));
    u32(end, offset_ - directory_start);
    u32(end, directory_start);
    u16(end, 0);
    put(end);
    bool ok = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!ok) throw std::runtime_error("cannot write the zip file");
  }

  // Writes `entries` to a zip file at `path`.
  static void write(const std::filesystem::path& path, const std::vector<ZipFixtureEntry>& entries) {
    ZipWriter writer(path);
    for (const auto& e : entries) writer.add(e);
    writer.finish();
  }

 private:
  struct Record {
    std::string name;
    std::uint16_t method;
    std::uint16_t flags;
    std::uint32_t crc;
    std::uint32_t compressed;
    std::uint32_t size;
    std::uint32_t external;
    std::uint32_t offset;
  };

  static void u16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
  }
  static void u32(std::string& out, std::uint32_t v) {
    u16(out, v & 0xFFFF);
    u16(out, v >> 16);
  }

  static std::string deflate_raw(const std::string& data) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("deflateInit2 failed");
    }
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return out;
  }

  // The fields the local header and the directory record share, from the
  // version needed to the extra field's length (none).
  static void shared_fields(std::string& h, const Record& r) {
    u16(h, 20);
    u16(h, r.flags);
    u16(h, r.method);
    u16(h, 0);     // time
    u16(h, 0x21);  // date: 1980-01-01
    u32(h, r.crc);
    u32(h, r.compressed);
    u32(h, r.size);
    u16(h, static_cast<std::uint16_t>(r.name.size()));
    u16(h, 0);
  }

  void write_local_header(const Record& r) {
    std::string h;
    u32(h, 0x04034b50);
    shared_fields(h, r);
    h += r.name;
    put(h);
  }

  void put(std::string_view bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
      throw std::runtime_error("cannot write the zip file");
    }
    offset_ += static_cast<std::uint32_t>(bytes.size());
  }

  std::FILE* file_;
  std::vector<Record> records_;
  std::uint32_t offset_ = 0;
};

}  // namespace torvik::testing
