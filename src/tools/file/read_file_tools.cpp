#include "tools/file/read_file_tools.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/file_handle.h"
#include "utils/encoding.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::tools::file {
namespace {

constexpr std::string_view kLogTarget = "torvik::tools::file::read_file_tools";
constexpr std::size_t kOutputLimit = 16000;
constexpr std::size_t kChunkSize = 64 * 1024;
// Raw bytes of requested lines held in memory; beyond this they are read
// again from the file after the encoding is known.
constexpr std::size_t kKeepLimit = 1 << 20;
constexpr std::size_t kDetectionSample = 512;
constexpr std::string_view kMissingPath = "Missing 'path' parameter";

json::Json encoding_property(const char* description) {
  return {{"type", "string"},
          {"description", description},
          {"enum", {"utf-8", "gbk", "gb2312", "auto"}},
          {"default", "auto"}};
}

json::Json lines_schema() {
  json::Json properties = {
      {"path", {{"type", "string"}, {"description", "Path to the file to read"}}},
      {"start_line",
       {{"type", "number"}, {"description", "Start line (1-based, inclusive)"}, {"minimum", 1}}},
      {"end_line",
       {{"type", "number"},
        {"description", "End line (1-based, inclusive). If omitted, reads to EOF"},
        {"minimum", 1}}},
      {"encoding",
       encoding_property("File encoding (auto-detect by default). Options: utf-8, gbk, gb2312, auto")},
      {"show_metadata",
       {{"type", "boolean"},
        {"description", "Show file metadata (size, modified time, etc)"},
        {"default", false}}},
  };
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", {"path"}}};
}

json::Json bytes_schema() {
  json::Json properties = {
      {"path", {{"type", "string"}, {"description", "Path to the file to read"}}},
      {"offset_bytes",
       {{"type", "number"}, {"description", "Start byte position (1-based)"}, {"minimum", 1}}},
      {"length_bytes",
       {{"type", "number"}, {"description", "Number of bytes to read (optional)"}, {"minimum", 1}}},
      {"encoding",
       encoding_property("Decode bytes as text using encoding (utf-8, gbk, gb2312, auto). If omitted, "
                         "outputs raw hex preview.")},
      {"show_metadata", {{"type", "boolean"}, {"description", "Show file metadata"}, {"default", false}}},
  };
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", {"path"}}};
}

Status require_path(const json::Json& params) {
  JUVO_TRY(params::required_string(params, "path"));
  return {};
}

// The file a read call names, checked, with the failed result to answer
// with when it is not an existing regular file.
struct ReadTarget {
  CheckedTarget target;
  std::string shown;
  std::optional<ToolResult> refusal;
};

Result<ReadTarget> read_target(const FileTool& tool, const json::Json& params) {
  JUVO_ASSIGN_OR_RETURN(std::string path_param, params::required_string(params, "path", kMissingPath));
  JUVO_ASSIGN_OR_RETURN(security::CheckedPath checked, tool.check(path_param));
  ReadTarget read{CheckedTarget(std::move(checked)), "", std::nullopt};
  read.shown = path_text(read.target.path());
  auto kind = read.target.kind();
  if (!kind) {
    if (read.target.leads_out(kind.error())) return fail(read.target.step_error("", kind.error()));
    read.refusal =
        tool_result_error(fmt::format("Failed to check file {}: {}", read.shown, kind.error().message()));
  } else if (*kind == PathKind::Missing) {
    read.refusal = tool_result_error("File does not exist: " + read.shown);
  } else if (*kind != PathKind::RegularFile) {
    read.refusal = tool_result_error("Path is not a file: " + read.shown);
  }
  return read;
}

// Reads until `size` bytes are in or the file ends.
Result<std::size_t> read_full(platform::File& file, char* buffer, std::size_t size) {
  std::size_t total = 0;
  while (total < size) {
    JUVO_ASSIGN_OR_RETURN(std::size_t n, file.read(buffer + total, size - total));
    if (n == 0) break;
    total += n;
  }
  return total;
}

// Turns decoded text, arriving in pieces of any size, into numbered rows
// "<number right-aligned in 4> | <line>\n" for the lines whose 0-based
// index lies in [keep_from, keep_to). Lines end at "\n" or "\r\n"; a final
// line without terminator counts. The rows are held only while they fit
// `cap` bytes; their full size is always counted.
class NumberedRows {
 public:
  NumberedRows(std::uint64_t first_index, std::uint64_t keep_from, std::optional<std::uint64_t> keep_to,
               std::size_t cap)
      : index_(first_index), keep_from_(keep_from), keep_to_(keep_to), cap_(cap) {}

  void add(std::string_view text) {
    while (!text.empty()) {
      std::size_t newline = text.find('\n');
      std::string_view content = text.substr(0, newline);
      if (!content.empty()) {
        begin_line();
        if (pending_cr_) {
          emit("\r");
          pending_cr_ = false;
        }
        if (content.back() == '\r') {
          emit(content.substr(0, content.size() - 1));
          pending_cr_ = true;
        } else {
          emit(content);
        }
      }
      if (newline == std::string_view::npos) break;
      begin_line();
      pending_cr_ = false;  // part of the "\r\n" terminator
      end_line();
      text.remove_prefix(newline + 1);
    }
  }

  void finish() {
    if (!in_line_) return;
    if (pending_cr_) emit("\r");
    pending_cr_ = false;
    end_line();
  }

  // The index after the last line seen (the line count when counting from 0).
  std::uint64_t end_index() const { return index_; }
  std::size_t size() const { return size_; }
  // The rows; complete only when size() <= cap.
  const std::string& text() const { return rows_; }

 private:
  void begin_line() {
    if (in_line_) return;
    in_line_ = true;
    keep_ = index_ >= keep_from_ && (!keep_to_ || index_ < *keep_to_);
    if (keep_) emit(fmt::format("{:>4} | ", index_ + 1));
  }

  void end_line() {
    emit("\n");
    in_line_ = false;
    ++index_;
  }

  void emit(std::string_view piece) {
    if (!keep_) return;
    size_ += piece.size();
    if (size_ <= cap_) {
      rows_.append(piece);
    } else if (!rows_.empty()) {
      std::string().swap(rows_);
    }
  }

  std::uint64_t index_;
  std::uint64_t keep_from_;
  std::optional<std::uint64_t> keep_to_;
  std::size_t cap_;
  bool in_line_ = false;
  bool keep_ = false;
  bool pending_cr_ = false;
  std::size_t size_ = 0;
  std::string rows_;
};

bool starts_with_bytes(std::string_view data, std::initializer_list<unsigned char> prefix) {
  if (data.size() < prefix.size()) return false;
  std::size_t i = 0;
  for (unsigned char b : prefix) {
    if (static_cast<unsigned char>(data[i++]) != b) return false;
  }
  return true;
}

// What one pass over the file learned.
struct LineScan {
  std::uint64_t total_lines = 0;
  std::uint64_t bytes_read = 0;
  bool utf16 = false;      // the file starts with a UTF-16 mark; rows already made
  bool utf8_mark = false;  // the file starts with EF BB BF
  // Raw mode: the requested lines' bytes and where they lie in the file.
  std::string kept;
  bool kept_overflow = false;
  std::optional<std::uint64_t> kept_start;
  std::uint64_t kept_end = 0;
  // Raw mode: the lines counted and whether the last one is still open.
  std::uint64_t line_index = 0;
  bool line_open = false;
};

// Encoding named by read_file_by_lines' "encoding" (compared exactly);
// nullptr means detection.
const text::Encoding* chosen_for_lines(const std::optional<std::string>& name) {
  if (!name || *name == "auto") return nullptr;
  if (*name == "gbk" || *name == "gb2312") return &text::Encoding::gbk();
  return &text::Encoding::utf8();
}

// The parameters of one read_file_by_lines call besides its path.
struct LinesRequest {
  std::optional<std::string> encoding;
  bool show_metadata = false;
  std::optional<std::uint64_t> start_line;
  std::optional<std::uint64_t> end_line;
  // A range the tool refuses; the file is still read (and its encoding
  // logged) before the refusal is returned.
  std::optional<std::string> range_error;
  // Lines with a 0-based index in [keep_from, keep_to) are shown.
  std::uint64_t keep_from = 0;
  std::optional<std::uint64_t> keep_to;

  bool in_range(std::uint64_t index) const { return index >= keep_from && (!keep_to || index < *keep_to); }
};

LinesRequest read_lines_request(const json::Json& params) {
  LinesRequest request;
  request.encoding = params::optional_string(params, "encoding");
  request.show_metadata = params::optional_bool(params, "show_metadata").value_or(false);
  request.start_line = params::optional_uint(params, "start_line");
  request.end_line = params::optional_uint(params, "end_line");
  const auto& start_line = request.start_line;
  const auto& end_line = request.end_line;
  if (start_line && end_line && *end_line < *start_line) {
    request.range_error = "end_line must be >= start_line";
  } else if (start_line && *start_line == 0) {
    request.range_error = "start_line must be >= 1";
  } else if (end_line && *end_line == 0) {
    request.range_error = "end_line must be >= 1";
  }
  request.keep_from = request.range_error ? 0 : start_line.value_or(1) - 1;
  request.keep_to = request.range_error ? std::optional<std::uint64_t>(0) : end_line;
  return request;
}

// "Size: ... bytes\n" and, when the time is known, "Modified: ...\n" of the
// open file; nullopt when either could not be read.
std::optional<std::string> metadata_lines(const platform::File& file) {
  auto size = file.size();
  auto info = file.info();
  if (!size || !info) return std::nullopt;
  std::string lines = fmt::format("Size: {} bytes\n", *size);
  if (auto time = format_utc_time(info->modified)) lines += "Modified: " + *time + "\n";
  return lines;
}

std::unexpected<Error> read_failure(const Error& cause) {
  return std::unexpected(error_with_prefix("Failed to read file: ", cause));
}

// Notes where the lines of `chunk` (found at `offset` in the file) begin and
// end, keeping the bytes of the requested ones.
void keep_requested_lines(std::string_view chunk, std::uint64_t offset, const LinesRequest& request,
                          LineScan& scan) {
  if (request.keep_to && scan.line_index >= *request.keep_to) {
    // Past the requested lines: only count.
    scan.line_index += text::count_byte(chunk, '\n');
    scan.line_open = chunk.back() != '\n';
    return;
  }
  bool keep_line = request.in_range(scan.line_index);
  std::size_t pos = 0;
  while (pos < chunk.size()) {
    std::size_t newline = chunk.find('\n', pos);
    std::size_t end = newline == std::string_view::npos ? chunk.size() : newline + 1;
    if (keep_line) {
      if (!scan.kept_start) scan.kept_start = offset + pos;
      scan.kept_end = offset + end;
      if (!scan.kept_overflow) {
        scan.kept.append(chunk.substr(pos, end - pos));
        if (scan.kept.size() > kKeepLimit) {
          scan.kept_overflow = true;
          std::string().swap(scan.kept);
        }
      }
    }
    scan.line_open = true;
    if (newline != std::string_view::npos) {
      ++scan.line_index;
      scan.line_open = false;
      keep_line = request.in_range(scan.line_index);
    }
    pos = end;
  }
}

// The numbered rows of one read and how they were decoded.
struct LinesRead {
  LineScan scan;
  NumberedRows rows;
  const text::Encoding* used = nullptr;
  bool had_errors = false;
};

// Reads the whole file once. UTF-16 files are decoded into rows as they
// pass; other files are only counted and the requested lines' bytes kept.
// Checks `stop` between chunks.
Result<LinesRead> scan_file(platform::File& file, const LinesRequest& request, const text::Encoding* chosen,
                            text::EncodingDetector& detector, const std::stop_token& stop) {
  LinesRead read{{}, NumberedRows(0, request.keep_from, request.keep_to, kOutputLimit), nullptr, false};
  LineScan& scan = read.scan;
  std::optional<text::Decoder> stream_decoder;  // UTF-16 files are decoded as they pass
  std::vector<char> buffer(kChunkSize);
  std::string decoded;
  bool first_chunk = true;
  while (true) {
    JUVO_TRY(check_stop(stop));
    auto got = read_full(file, buffer.data(), buffer.size());
    if (!got) return read_failure(got.error());
    std::string_view chunk(buffer.data(), *got);
    if (first_chunk) {
      first_chunk = false;
      scan.utf16 = starts_with_bytes(chunk, {0xFF, 0xFE}) || starts_with_bytes(chunk, {0xFE, 0xFF});
      scan.utf8_mark = starts_with_bytes(chunk, {0xEF, 0xBB, 0xBF});
      if (scan.utf16) stream_decoder.emplace(chosen ? *chosen : text::Encoding::utf8());
    }
    if (chunk.empty()) break;
    std::uint64_t offset = scan.bytes_read;
    scan.bytes_read += chunk.size();

    if (scan.utf16) {
      decoded.clear();
      stream_decoder->feed(chunk, decoded);
      read.rows.add(decoded);
      continue;
    }
    if (!chosen) detector.feed(chunk);
    keep_requested_lines(chunk, offset, request, scan);
  }
  if (scan.utf16) {
    decoded.clear();
    stream_decoder->finish(decoded);
    read.rows.add(decoded);
    read.rows.finish();
    scan.total_lines = read.rows.end_index();
    read.used = &stream_decoder->encoding();
    read.had_errors = stream_decoder->had_errors();
  }
  return read;
}

// Decodes the kept lines of a file that is not UTF-16 into rows, reading
// them again from the file when there were too many to keep.
Status decode_kept_lines(platform::File& file, const LinesRequest& request, const text::Encoding* chosen,
                         const text::EncodingDetector& detector, LinesRead& read,
                         const std::stop_token& stop) {
  LineScan& scan = read.scan;
  // Decoding drops a leading UTF-8 mark, so a file holding nothing else has
  // no line.
  if (scan.utf8_mark && scan.bytes_read == 3) scan.line_open = false;
  scan.total_lines = scan.line_index + (scan.line_open ? 1 : 0);
  const text::Encoding& encoding = scan.utf8_mark ? text::Encoding::utf8()
                                   : chosen       ? *chosen
                                                  : detector.result(text::Encoding::gbk());
  // Only a piece that starts the file can hold the mark.
  bool from_start = scan.kept_start && *scan.kept_start == 0;
  text::Decoder decoder(encoding, from_start);
  NumberedRows kept_rows(request.keep_from, request.keep_from, request.keep_to, kOutputLimit);
  std::string decoded;
  if (!scan.kept_overflow) {
    decoder.feed(scan.kept, decoded);
  } else {
    // Read the requested lines again, now that the encoding is known.
    if (auto moved = file.seek(*scan.kept_start); !moved) return read_failure(moved.error());
    std::vector<char> buffer(kChunkSize);
    std::uint64_t left = scan.kept_end - *scan.kept_start;
    while (left > 0) {
      JUVO_TRY(check_stop(stop));
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
      auto got = read_full(file, buffer.data(), want);
      if (!got) return read_failure(got.error());
      if (*got == 0) break;
      left -= *got;
      decoder.feed(std::string_view(buffer.data(), *got), decoded);
      kept_rows.add(decoded);
      decoded.clear();
    }
  }
  decoder.finish(decoded);
  kept_rows.add(decoded);
  kept_rows.finish();
  read.rows = std::move(kept_rows);
  read.used = &decoder.encoding();
  read.had_errors = decoder.had_errors();
  return {};
}

// Numbered rows of the requested lines of `file`, read from its start.
Result<LinesRead> read_lines(platform::File& file, const LinesRequest& request, const std::stop_token& stop) {
  const text::Encoding* chosen = chosen_for_lines(request.encoding);
  text::EncodingDetector detector;
  JUVO_ASSIGN_OR_RETURN(LinesRead read, scan_file(file, request, chosen, detector, stop));
  if (!read.scan.utf16) JUVO_TRY(decode_kept_lines(file, request, chosen, detector, read, stop));
  return read;
}

// The answer: a header, then the rows, unless the whole would be too large.
ToolResult lines_output(const std::string& shown, const std::optional<std::string>& metadata,
                        const LinesRequest& request, const LinesRead& read) {
  std::string output = "File: " + shown + "\n";
  if (metadata) output += *metadata;
  output += fmt::format("Lines: {}\n---\n", read.scan.total_lines);
  log::debug(kLogTarget, "Read file: {} ({} bytes)", shown, read.scan.bytes_read);

  std::size_t output_size = output.size() + read.rows.size();
  if (output_size > kOutputLimit) {
    std::uint64_t start = request.start_line.value_or(1);
    std::uint64_t end =
        request.end_line ? std::min(*request.end_line, read.scan.total_lines) : read.scan.total_lines;
    return tool_result_error(
        fmt::format("你指定读取的第{}行到第{}行的内容过大(共{}字节, 超过{}字节限制)，请缩小范围", start, end,
                    output_size, kOutputLimit));
  }
  output += read.rows.text();
  return tool_result_success(std::move(output));
}

}  // namespace

ReadFileByLinesTool::ReadFileByLinesTool(std::string working_dir)
    : FileTool("read_file_by_lines", "Read the contents of the entire file or a specified range of lines",
               lines_schema(), std::move(working_dir)) {}

Status ReadFileByLinesTool::validate_params(const json::Json& params) const { return require_path(params); }

Result<ToolResult> ReadFileByLinesTool::execute(const json::Json& params,
                                                const ToolCallContext& context) const {
  JUVO_TRY(check_stop(context.stop));
  JUVO_ASSIGN_OR_RETURN(ReadTarget target, read_target(*this, params));
  if (target.refusal) return *target.refusal;
  LinesRequest request = read_lines_request(params);
  auto opened = target.target.open_read();
  if (!opened) return fail(target.target.step_error("Failed to read file: ", opened.error()));
  std::optional<std::string> metadata = request.show_metadata ? metadata_lines(*opened) : std::nullopt;
  JUVO_ASSIGN_OR_RETURN(LinesRead read, read_lines(*opened, request, context.stop));

  if (read.had_errors) {
    log::warn(kLogTarget, "Encoding errors detected while reading {}, used encoding: {}", target.shown,
              read.used->name());
  } else {
    log::debug(kLogTarget, "Successfully read {} with encoding: {}", target.shown, read.used->name());
  }
  if (request.range_error) return tool_result_error(*request.range_error);
  return lines_output(target.shown, metadata, request, read);
}

ReadFileByBytesTool::ReadFileByBytesTool(std::string working_dir)
    : FileTool("read_file_by_bytes", "Read a slice of a file by byte offset/length", bytes_schema(),
               std::move(working_dir)) {}

Status ReadFileByBytesTool::validate_params(const json::Json& params) const {
  if (auto path = require_path(params); !path) return path;
  auto below_one = [&](const char* key) {
    auto value = params::optional_int(params, key);
    return value && *value < 1;
  };
  if (below_one("offset_bytes"))
    return fail(ErrorCode::InvalidArgument, "offset_bytes must be >= 1 (1-based)");
  if (below_one("length_bytes")) return fail(ErrorCode::InvalidArgument, "length_bytes must be > 0");
  return {};
}

Result<ToolResult> ReadFileByBytesTool::execute(const json::Json& params,
                                                const ToolCallContext& context) const {
  JUVO_TRY(check_stop(context.stop));
  JUVO_ASSIGN_OR_RETURN(ReadTarget target, read_target(*this, params));
  if (target.refusal) return *target.refusal;
  const std::string& shown = target.shown;
  std::uint64_t offset = params::optional_uint(params, "offset_bytes").value_or(1);
  std::optional<std::uint64_t> length = params::optional_uint(params, "length_bytes");
  std::optional<std::string> encoding_param = params::optional_string(params, "encoding");
  bool show_metadata = params::optional_bool(params, "show_metadata").value_or(false);

  auto opened = target.target.open_read();
  if (!opened) return fail(target.target.step_error("", opened.error()));
  platform::File& file = *opened;
  JUVO_ASSIGN_OR_RETURN(std::uint64_t size, file.size());

  std::uint64_t start = offset == 0 ? 0 : offset - 1;
  if (size < start)
    return tool_result_error(fmt::format("offset_bytes {} is beyond file size {}", offset, size));

  const text::Encoding* encoding = nullptr;
  if (encoding_param && *encoding_param == "utf-8") {
    encoding = &text::Encoding::utf8();
  } else if (encoding_param && (*encoding_param == "gbk" || *encoding_param == "gb2312")) {
    encoding = &text::Encoding::gbk();
  } else if (size == 0) {
    encoding = &text::Encoding::utf8();
  } else {
    JUVO_TRY(file.seek(0));
    std::string sample(static_cast<std::size_t>(std::min<std::uint64_t>(size, kDetectionSample)), '\0');
    JUVO_ASSIGN_OR_RETURN(std::size_t got, file.read(sample.data(), sample.size()));
    sample.resize(got);
    encoding = &text::detect_text_encoding(sample, text::Encoding::gbk());
  }

  JUVO_TRY(file.seek(start));
  std::uint64_t wanted = length.value_or(size - start);
  std::uint64_t n = std::min(size - start, wanted);
  if (n > kOutputLimit) {
    return tool_result_error(
        fmt::format("你指定的从{}字节开始读取{}字节的内容过大(共{}字节, 超过{}字节限制)，请缩小范围", offset,
                    wanted, n, kOutputLimit));
  }
  std::string slice(static_cast<std::size_t>(n), '\0');
  JUVO_ASSIGN_OR_RETURN(std::size_t got, read_full(file, slice.data(), slice.size()));
  slice.resize(got);
  text::DecodeResult decoded = text::decode(slice, *encoding);

  std::string output = "File: " + shown + "\n";
  if (show_metadata) output += fmt::format("Size: {} bytes\n", size);
  output += fmt::format("ByteRange: [{}..{}) ({} bytes)\n", offset, offset + slice.size(), slice.size());
  if (!decoded.text.empty()) {
    if (decoded.had_errors)
      log::warn(kLogTarget, "Decoding had errors, encoding used: {}", decoded.encoding->name());
    output += fmt::format("Encoding: {}\n---\n", decoded.encoding->name());
    output += decoded.text;
  } else {
    output += "---\n";
    for (std::size_t row = 0; row * 16 < slice.size(); ++row) {
      output += fmt::format("{:08X}: ", start + row * 16);
      for (std::size_t i = row * 16; i < std::min(slice.size(), row * 16 + 16); ++i) {
        output += fmt::format("{:02X} ", static_cast<unsigned char>(slice[i]));
      }
      output += "\n";
    }
  }
  if (output.size() > kOutputLimit) {
    return tool_result_error(
        fmt::format("你指定的从{}字节开始读取{}字节的内容过大(共{}字节, 超过{}字节限制)，请缩小范围", offset,
                    wanted, output.size(), kOutputLimit));
  }
  return tool_result_success(std::move(output));
}

std::shared_ptr<ReadFileByLinesTool> create_read_file_by_lines_tool(std::string working_dir) {
  return std::make_shared<ReadFileByLinesTool>(std::move(working_dir));
}

std::shared_ptr<ReadFileByBytesTool> create_read_file_by_bytes_tool(std::string working_dir) {
  return std::make_shared<ReadFileByBytesTool>(std::move(working_dir));
}

}  // namespace torvik::tools::file
