#include "utils/log.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/chrono.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "platform/file_handle.h"

namespace torvik::log {
namespace {

std::mutex g_hook_mutex;
std::shared_ptr<const CaptureHook> g_hook;

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Error:
      return spdlog::level::err;
  }
  return spdlog::level::info;
}

std::shared_ptr<const CaptureHook> current_hook() {
  std::lock_guard lock(g_hook_mutex);
  return g_hook;
}

int rank(LevelFilter level) { return static_cast<int>(level); }

LevelFilter as_filter(Level level) {
  switch (level) {
    case Level::Trace:
      return LevelFilter::Trace;
    case Level::Debug:
      return LevelFilter::Debug;
    case Level::Info:
      return LevelFilter::Info;
    case Level::Warn:
      return LevelFilter::Warn;
    case Level::Error:
      return LevelFilter::Error;
  }
  return LevelFilter::Info;
}

// ---- Daily UTC file sink ----------------------------------------------

std::string utc_date(spdlog::log_clock::time_point time) {
  return fmt::format("{:%Y-%m-%d}", fmt::gmtime(spdlog::log_clock::to_time_t(time)));
}

// Appends each line to <folder>/<prefix>.<UTC date of the line>, switching
// files when the date changes. A file it creates is readable by the user
// alone. Lines that cannot be written are lost.
class DailyUtcFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  DailyUtcFileSink(std::filesystem::path folder, std::string prefix)
      : folder_(std::move(folder)), prefix_(std::move(prefix)) {}

  Status open_for(spdlog::log_clock::time_point time) {
    std::lock_guard lock(mutex_);
    return open_locked(utc_date(time));
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string date = utc_date(msg.time);
    if (date != date_ && !open_locked(date)) return;
    std::string line(msg.payload.data(), msg.payload.size());
    line.push_back('\n');
    (void)file_.write_all(line);
  }
  void flush_() override {}

 private:
  Status open_locked(const std::string& date) {
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);  // a failure shows in the open below
    std::filesystem::path path = folder_ / (prefix_ + "." + date);
    // Create the day's file user-only first, then open it for appending, so
    // that other processes logging to the same day's file append too.
    auto created = platform::File::create_new(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    if (!created) return std::unexpected(created.error());
    JUVO_ASSIGN_OR_RETURN(platform::File file, platform::File::open_append(path));
    file_ = std::move(file);
    date_ = date;
    return {};
  }

  std::filesystem::path folder_;
  std::string prefix_;
  std::string date_;
  platform::File file_;
};

// Hands lines to one writer thread through a bounded queue; a full queue
// drops the new line, so a logging thread never waits for the disk.
class DropNewQueueSink final : public spdlog::sinks::sink {
 public:
  DropNewQueueSink(std::shared_ptr<spdlog::sinks::sink> inner, std::size_t capacity)
      : inner_(std::move(inner)), capacity_(capacity) {}

  ~DropNewQueueSink() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Starts the writer thread; throws std::system_error when it cannot.
  void start() {
    thread_ = std::thread([this] { run(); });
  }

  void log(const spdlog::details::log_msg& msg) override {
    (void)push(msg.time, msg.level, std::string_view(msg.payload.data(), msg.payload.size()));
  }

  bool push(spdlog::log_clock::time_point time, spdlog::level::level_enum level, std::string_view text) {
    {
      std::lock_guard lock(mutex_);
      if (queue_.size() >= capacity_) {
        ++dropped_;
        return false;
      }
      queue_.push_back({time, level, std::string(text)});
    }
    ready_.notify_one();
    return true;
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  bool wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [&] { return queue_.empty() && !busy_; });
  }

  std::size_t dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
  }

 private:
  struct Item {
    spdlog::log_clock::time_point time;
    spdlog::level::level_enum level;
    std::string text;
  };

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping with nothing left
      std::deque<Item> batch;
      batch.swap(queue_);
      busy_ = true;
      lock.unlock();
      for (const Item& item : batch) {
        spdlog::details::log_msg msg(item.time, spdlog::source_loc{}, "juvo", item.level, item.text);
        inner_->log(msg);
      }
      inner_->flush();
      lock.lock();
      busy_ = false;
      if (queue_.empty()) idle_.notify_all();
    }
  }

  std::shared_ptr<spdlog::sinks::sink> inner_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable idle_;
  std::deque<Item> queue_;
  std::size_t dropped_ = 0;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// The installed pipeline: its filter and format, and one spdlog logger
// whose sinks are standard output and/or the file writer's queue.
struct Installed {
  Filter filter;
  LineFormat format;
  LevelFilter max_level = LevelFilter::Off;
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<FileWriter> file;
};

std::mutex g_pipeline_mutex;
std::shared_ptr<const Installed> g_pipeline;

std::shared_ptr<const Installed> current_pipeline() {
  std::lock_guard lock(g_pipeline_mutex);
  return g_pipeline;
}

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return " INFO";
    case Level::Warn:
      return " WARN";
    case Level::Error:
      return "ERROR";
  }
  return " INFO";
}

std::string_view level_color(Level level) {
  switch (level) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Error:
      return "\x1b[31m";
  }
  return "";
}

std::optional<LevelFilter> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "off") return LevelFilter::Off;
  if (lower == "error") return LevelFilter::Error;
  if (lower == "warn") return LevelFilter::Warn;
  if (lower == "info") return LevelFilter::Info;
  if (lower == "debug") return LevelFilter::Debug;
  if (lower == "trace") return LevelFilter::Trace;
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':';
  });
}

}  // namespace

class FileWriter {
 public:
  std::shared_ptr<DropNewQueueSink> queue;
};

bool Filter::allows(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    if (!target.starts_with(d.target)) continue;
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best != nullptr && rank(as_filter(level)) <= rank(best->level);
}

LevelFilter Filter::max_level() const {
  LevelFilter out = LevelFilter::Off;
  for (const Directive& d : directives_)
    out = std::max(out, d.level, [](auto a, auto b) { return rank(a) < rank(b); });
  return out;
}

Result<Directive> parse_directive(std::string_view text) {
  auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    if (auto level = parse_level(text)) return Directive{"", *level};
    return failf(ErrorCode::InvalidArgument, "invalid log directive: {}", text);
  }
  std::string_view target = text.substr(0, eq);
  auto level = parse_level(text.substr(eq + 1));
  if (!valid_target(target) || !level) {
    return failf(ErrorCode::InvalidArgument, "invalid log directive: {}", text);
  }
  return Directive{std::string(target), *level};
}

Result<std::vector<Directive>> parse_directives(std::string_view text) {
  std::vector<Directive> out;
  while (true) {
    auto comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    if (!piece.empty()) {
      JUVO_ASSIGN_OR_RETURN(Directive d, parse_directive(piece));
      out.push_back(std::move(d));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, LineFormat format) {
  auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(time);
  if (seconds > time) seconds -= std::chrono::seconds(1);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time - seconds).count();
  std::string stamp = fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z",
                                  fmt::gmtime(std::chrono::system_clock::to_time_t(seconds)), micros);
  std::string out;
  out.reserve(stamp.size() + target.size() + message.size() + 32);
  if (format.color) {
    out += "\x1b[2m" + stamp + "\x1b[0m ";
    out += level_color(level);
    out += level_text(level);
    out += "\x1b[0m ";
    if (format.show_target) {
      out += "\x1b[2m";
      out += target;
      out += ":\x1b[0m ";
    }
  } else {
    out += stamp + " ";
    out += level_text(level);
    out += " ";
    if (format.show_target) {
      out += target;
      out += ": ";
    }
  }
  out += message;
  return out;
}

Result<std::shared_ptr<FileWriter>> start_file_writer(FileWriterOptions options) {
  auto file = std::make_shared<DailyUtcFileSink>(std::filesystem::path(options.folder), options.prefix);
  JUVO_TRY(file->open_for(spdlog::log_clock::now()));
  auto queue = std::make_shared<DropNewQueueSink>(file, std::max<std::size_t>(options.capacity, 1));
  try {
    queue->start();
  } catch (const std::system_error& e) {
    return failf(ErrorCode::Unavailable, "cannot start the log writer thread: {}", e.what());
  }
  auto writer = std::make_shared<FileWriter>();
  writer->queue = std::move(queue);
  return writer;
}

bool queue_line(FileWriter& writer, std::chrono::system_clock::time_point time, std::string_view line) {
  return writer.queue->push(time, spdlog::level::info, line);
}

bool wait_written(FileWriter& writer, std::chrono::milliseconds limit) {
  return writer.queue->wait_idle(limit);
}

std::size_t dropped_lines(const FileWriter& writer) { return writer.queue->dropped(); }

bool install_pipeline(Pipeline pipeline) {
  std::lock_guard lock(g_pipeline_mutex);
  if (g_pipeline) return false;
  std::vector<spdlog::sink_ptr> sinks;
  if (pipeline.to_stdout) sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  if (pipeline.file) sinks.push_back(pipeline.file->queue);
  auto logger = std::make_shared<spdlog::logger>("juvo", sinks.begin(), sinks.end());
  logger->set_pattern("%v");
  logger->set_level(spdlog::level::trace);
  auto installed = std::make_shared<Installed>();
  installed->max_level = pipeline.filter.max_level();
  installed->filter = std::move(pipeline.filter);
  installed->format = pipeline.format;
  installed->logger = std::move(logger);
  installed->file = std::move(pipeline.file);
  g_pipeline = std::move(installed);
  return true;
}

void flush(std::chrono::milliseconds limit) {
  auto pipeline = current_pipeline();
  if (pipeline && pipeline->file) (void)pipeline->file->queue->wait_idle(limit);
  std::fflush(stdout);
}

bool enabled(Level level) {
  if (current_hook()) return true;
  if (auto pipeline = current_pipeline()) return rank(as_filter(level)) <= rank(pipeline->max_level);
  return spdlog::default_logger_raw()->should_log(to_spdlog(level));
}

bool enabled(Level level, std::string_view target) {
  if (current_hook()) return true;
  if (auto pipeline = current_pipeline()) return pipeline->filter.allows(level, target);
  return spdlog::default_logger_raw()->should_log(to_spdlog(level));
}

void write(Level level, std::string_view target, std::string_view message) {
  if (auto hook = current_hook()) (*hook)(level, target, message);
  if (auto pipeline = current_pipeline()) {
    if (!pipeline->filter.allows(level, target)) return;
    auto now = std::chrono::system_clock::now();
    std::string line = format_line(now, level, target, message, pipeline->format);
    pipeline->logger->log(now, spdlog::source_loc{}, to_spdlog(level), line);
    return;
  }
  auto* logger = spdlog::default_logger_raw();
  if (logger->should_log(to_spdlog(level))) {
    logger->log(to_spdlog(level), "{}: {}", target, message);
  }
}

void set_capture_hook(CaptureHook hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = hook ? std::make_shared<const CaptureHook>(std::move(hook)) : nullptr;
}

void disable_output() { spdlog::set_level(spdlog::level::off); }

void use_standard_error() {
  auto logger = spdlog::stderr_color_mt("juvo_stderr");
  logger->set_level(spdlog::default_logger_raw()->level());
  // "[<level>] <target>: <message>": the reader of the stream (the process
  // that started this one) tells the level from the start of the line.
  logger->set_pattern("[%l] %v");
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace torvik::log
