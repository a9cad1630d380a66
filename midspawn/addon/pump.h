#pragma once

// The output pump of one started child: a reader thread per output pipe, the
// wait for the child's exit, and the CloseTracker that reports the end of all
// three. Everything the pump produces goes to an EventSink: in the add-on the
// child's thread-safe function, whose single queue keeps the close behind
// every chunk and the exit; in the Windows test driver a recording sink.
//
// Windows: each reader blocks in ReadFile; the exit is a registered wait of
// the system's wait pool (RegisterWaitForSingleObject); an abandoned start
// wakes its readers with CancelSynchronousIo.
// Linux stand-in: each reader blocks in poll() over its pipe and the child's
// stop eventfd, then read()s; one process-wide watcher thread, started at the
// first child, waits in epoll_wait over the children's pidfds and reaps them
// with waitid. A child ended by a signal has no exit code and reports 1.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "core/spawn.h"

namespace torvik::midspawn {

// The most one read takes from a pipe, and so the largest chunk.
inline constexpr std::size_t kChunkSize = 65536;

enum class OutputStream { standard_output, standard_error };

// Where one child's events go. The sink holds three shares, one for each
// producer (the two readers and the exit wait). Producers post from their own
// threads, possibly at the same time; no post blocks (the queues are
// unlimited). A post answers false when the event cannot be queued; it is
// then dropped. A producer that is done gives back its share with release()
// and does not touch the sink afterwards.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual bool post_chunk(OutputStream stream, std::vector<char> chunk) = 0;
  virtual bool post_exit(std::uint32_t code) = 0;
  virtual bool post_close(std::uint32_t code) = 0;
  virtual void release() = 0;
};

// Counts a child's three end events (standard output finished, standard error
// finished, process exited). Shared by the three producers. Each producer
// signals before it releases its share of the sink, so the call that counts
// the third event queues the close while its share is still held.
class CloseTracker {
 public:
  explicit CloseTracker(EventSink& sink) : sink_(sink) {}
  CloseTracker(const CloseTracker&) = delete;
  CloseTracker& operator=(const CloseTracker&) = delete;

  // Stored by the exit wait before it signals.
  void set_exit_code(std::uint32_t code) { exit_code_.exchange(code); }

  // Counts one end event; the third queues the close carrying the stored
  // exit code (dropped when it cannot be queued).
  void signal();

 private:
  std::atomic<std::int32_t> remaining_{3};
  std::atomic<std::uint32_t> exit_code_{0};
  EventSink& sink_;
};

// What tells one child's readers to stop when its start is abandoned.
// Linux: an eventfd in every reader's poll (-1 when none could be made: the
// readers then end only with their pipes). Windows: nothing; the reader's
// thread is cancelled instead.
class ReaderStop {
 public:
  ReaderStop();
  ~ReaderStop();
  ReaderStop(const ReaderStop&) = delete;
  ReaderStop& operator=(const ReaderStop&) = delete;

  // Wakes every reader waiting on it, for good.
  void wake();
  std::intptr_t handle() const { return handle_; }

 private:
  std::intptr_t handle_ = -1;
};

// One pipe's reader. Shared by its thread and the child's exit wait, which
// stops it when the start is abandoned.
struct ReaderContext {
  ReaderContext() = default;
  ReaderContext(const ReaderContext&) = delete;
  ReaderContext& operator=(const ReaderContext&) = delete;
  ~ReaderContext();  // closes the thread handle (Windows)

  std::intptr_t pipe = -1;  // owned; closed when the reader ends
  OutputStream stream = OutputStream::standard_output;
  EventSink* sink = nullptr;
  std::shared_ptr<CloseTracker> tracker;
  std::shared_ptr<ReaderStop> stop_event;
  std::atomic<bool> stop{false};
  std::intptr_t thread = 0;  // Windows: the reader thread's handle
};

// Starts the reader of `pipe` (owned from here on) on a thread of its own.
// When the thread cannot be made, the pipe is closed, the tracker signalled
// and the share released at once: that stream stays silent. Answers the
// reader, or nullptr when it could not start.
std::shared_ptr<ReaderContext> start_reader_thread(std::intptr_t pipe, OutputStream stream, EventSink& sink,
                                                   std::shared_ptr<CloseTracker> tracker,
                                                   std::shared_ptr<ReaderStop> stop_event);

// Tells a reader to stop: sets its flag, then wakes it out of a blocked read.
void stop_reader(ReaderContext& reader);

// One child's exit wait. It has two owners, the registering call and the
// wait's callback; the last of the two to let go unregisters the wait and
// frees the context, so the callback may run before the registration handle
// has been stored.
struct ExitWait {
  ExitWait() = default;
  ExitWait(const ExitWait&) = delete;
  ExitWait& operator=(const ExitWait&) = delete;

  std::intptr_t process = -1;  // owned; closed once the exit has been reported
  EventSink* sink = nullptr;
  std::shared_ptr<CloseTracker> tracker;
  std::shared_ptr<ReaderContext> readers[2];
  std::intptr_t registration = 0;
  std::atomic<int> owners{2};
};

// Registers `wait` so that on_process_exit(&wait) runs once, on a thread of
// the system's, when its process has ended. Answers the registration (not 0),
// or 0 with the system's error code in `error`. A parameter of pump_child, so
// that a test can make the registration fail.
using RegisterExitWait = std::intptr_t (*)(ExitWait& wait, std::uint32_t& error);

// The system's registration: RegisterWaitForSingleObject (Windows), or the
// watcher's epoll set (Linux).
std::intptr_t register_system_exit_wait(ExitWait& wait, std::uint32_t& error);

// The error text of a failed registration: "RegisterWaitForSingleObject
// failed" (Windows), "epoll_ctl failed (error N)" (Linux).
std::string exit_wait_failure_text(std::uint32_t error);

// The wait's callback: reads the exit code (1 when it cannot be read), stores
// it in the tracker, queues the exit, signals the tracker, releases the exit
// wait's share, closes the process handle and lets go of its ownership.
void on_process_exit(ExitWait* wait);

// Pumps a started child into `sink`, which holds three shares for it. Takes
// the result's three handles. Starts the standard-output reader, then the
// standard-error reader, then registers the exit wait. When the registration
// fails the readers are told to stop, the process handle is closed, the exit
// wait's share is released and the error text comes back: the child keeps
// running, and neither an exit nor a close will come.
std::expected<void, std::string> pump_child(const MediumSpawnResult& child, EventSink& sink,
                                            RegisterExitWait register_wait = register_system_exit_wait);

// The calls each platform file makes for the portable code above.
namespace pump_system {

// Reads up to `size` bytes; answers how many, or 0 at the end of the pipe,
// after a failed read and when the reader has been woken to stop.
std::size_t read_pipe(ReaderContext& reader, char* buffer, std::size_t size);
void close_pipe(std::intptr_t pipe);
// Starts run_reader(reader) on a new thread that shares the reader; false
// when no thread could be made.
bool start_thread(const std::shared_ptr<ReaderContext>& reader);
// Wakes a reader blocked in read_pipe after its stop flag has been set.
void wake_reader(ReaderContext& reader);
// The ended child's exit code, or 1 when it cannot be read (Linux: also
// reaps the child).
std::uint32_t read_exit_code(std::intptr_t process);
void close_process(std::intptr_t process);
void unregister_exit_wait(std::intptr_t registration);

}  // namespace pump_system

// The body of a reader thread: reads, posts chunks in order, and at the end
// closes the pipe, signals the tracker and releases its share.
void run_reader(ReaderContext& reader);

}  // namespace torvik::midspawn
