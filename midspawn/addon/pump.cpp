// The portable part of the output pump: the tracker, the reader loop, the
// exit report and the start sequence with its abandon path.

#include "pump.h"

#include <utility>

namespace torvik::midspawn {
namespace {

// Lets go of one ownership of `wait`; the last owner unregisters the wait
// (when one was registered) and frees the context.
void drop_owner(ExitWait* wait) {
  if (wait->owners.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  const std::unique_ptr<ExitWait> owned(wait);
  if (owned->registration != 0) pump_system::unregister_exit_wait(owned->registration);
}

}  // namespace

void CloseTracker::signal() {
  if (remaining_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  sink_.post_close(exit_code_.load());
}

void run_reader(ReaderContext& reader) {
  std::vector<char> buffer(kChunkSize);
  while (!reader.stop.load()) {
    const std::size_t got = pump_system::read_pipe(reader, buffer.data(), buffer.size());
    if (got == 0 || reader.stop.load()) break;
    if (!reader.sink->post_chunk(reader.stream, std::vector<char>(buffer.data(), buffer.data() + got))) break;
  }
  pump_system::close_pipe(std::exchange(reader.pipe, -1));
  reader.tracker->signal();
  reader.sink->release();
}

std::shared_ptr<ReaderContext> start_reader_thread(std::intptr_t pipe, OutputStream stream, EventSink& sink,
                                                   std::shared_ptr<CloseTracker> tracker,
                                                   std::shared_ptr<ReaderStop> stop_event) {
  auto reader = std::make_shared<ReaderContext>();
  reader->pipe = pipe;
  reader->stream = stream;
  reader->sink = &sink;
  reader->tracker = std::move(tracker);
  reader->stop_event = std::move(stop_event);
  if (pump_system::start_thread(reader)) return reader;
  pump_system::close_pipe(std::exchange(reader->pipe, -1));
  reader->tracker->signal();
  sink.release();
  return nullptr;
}

void stop_reader(ReaderContext& reader) {
  reader.stop.store(true);
  pump_system::wake_reader(reader);
}

void on_process_exit(ExitWait* wait) {
  const std::uint32_t code = pump_system::read_exit_code(wait->process);
  wait->tracker->set_exit_code(code);
  wait->sink->post_exit(code);
  wait->tracker->signal();
  wait->sink->release();
  pump_system::close_process(std::exchange(wait->process, -1));
  drop_owner(wait);
}

std::expected<void, std::string> pump_child(const MediumSpawnResult& child, EventSink& sink,
                                            RegisterExitWait register_wait) {
  auto tracker = std::make_shared<CloseTracker>(sink);
  auto stop_event = std::make_shared<ReaderStop>();
  auto wait = std::make_unique<ExitWait>();
  wait->readers[0] =
      start_reader_thread(child.stdout_read, OutputStream::standard_output, sink, tracker, stop_event);
  wait->readers[1] =
      start_reader_thread(child.stderr_read, OutputStream::standard_error, sink, tracker, stop_event);
  wait->process = child.process;
  wait->sink = &sink;
  wait->tracker = std::move(tracker);

  std::uint32_t error = 0;
  ExitWait* registered = wait.get();
  const std::intptr_t registration = register_wait(*registered, error);
  if (registration == 0) {
    sink.release();
    pump_system::close_process(std::exchange(wait->process, -1));
    for (const auto& reader : wait->readers) {
      if (reader) stop_reader(*reader);
    }
    return std::unexpected(exit_wait_failure_text(error));
  }
  // From here the callback owns the context as well; whichever of the two
  // lets go last frees it.
  wait.release()->registration = registration;
  drop_owner(registered);
  return {};
}

}  // namespace torvik::midspawn
