// The pump's threads and exit wait on Windows: a thread per pipe blocking in
// ReadFile, and a registered wait of the system's wait pool for the exit.

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

#include "pump.h"

namespace torvik::midspawn {
namespace {

HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// Threads of the pump run this module's code for as long as their children
// keep their pipes open, also after the host would unload it (Node unloads an
// add-on with the Worker that loaded it). The first thread therefore pins the
// module for the life of the process.
void pin_this_module() {
  static const bool pinned = [] {
    HMODULE module = nullptr;
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                              reinterpret_cast<LPCWSTR>(&pin_this_module), &module) != 0;
  }();
  (void)pinned;
}

DWORD WINAPI reader_main(LPVOID argument) {
  const std::unique_ptr<std::shared_ptr<ReaderContext>> reader(
      static_cast<std::shared_ptr<ReaderContext>*>(argument));
  run_reader(**reader);
  return 0;
}

VOID CALLBACK exit_wait_fired(PVOID context, BOOLEAN /*timed_out*/) {
  on_process_exit(static_cast<ExitWait*>(context));
}

// How often and how long an abandoned start tries to cancel a reader's read:
// a cancel that comes between the reader's look at its stop flag and its
// ReadFile finds nothing to cancel, so it is repeated until the thread ends.
constexpr int kCancelAttempts = 100;
constexpr DWORD kCancelWaitMs = 10;

}  // namespace

ReaderStop::ReaderStop() = default;
ReaderStop::~ReaderStop() = default;
void ReaderStop::wake() {}

ReaderContext::~ReaderContext() {
  if (thread != 0) CloseHandle(as_handle(thread));
}

namespace pump_system {

std::size_t read_pipe(ReaderContext& reader, char* buffer, std::size_t size) {
  DWORD got = 0;
  if (!ReadFile(as_handle(reader.pipe), buffer, static_cast<DWORD>(size), &got, nullptr)) return 0;
  return got;
}

void close_pipe(std::intptr_t pipe) {
  if (pipe != 0 && pipe != -1) CloseHandle(as_handle(pipe));
}

bool start_thread(const std::shared_ptr<ReaderContext>& reader) {
  pin_this_module();
  auto shared = std::make_unique<std::shared_ptr<ReaderContext>>(reader);
  HANDLE thread = CreateThread(nullptr, 0, reader_main, shared.get(), 0, nullptr);
  if (thread == nullptr) return false;
  shared.release();  // the thread owns it now
  reader->thread = reinterpret_cast<std::intptr_t>(thread);
  return true;
}

void wake_reader(ReaderContext& reader) {
  if (reader.thread == 0) return;
  HANDLE thread = as_handle(reader.thread);
  for (int attempt = 0; attempt < kCancelAttempts; ++attempt) {
    CancelSynchronousIo(thread);
    if (WaitForSingleObject(thread, kCancelWaitMs) != WAIT_TIMEOUT) return;
  }
}

std::uint32_t read_exit_code(std::intptr_t process) {
  DWORD code = 1;
  if (!GetExitCodeProcess(as_handle(process), &code)) return 1;
  return code;
}

void close_process(std::intptr_t process) {
  if (process != 0 && process != -1) CloseHandle(as_handle(process));
}

// The form that does not block: it may run inside the wait's own callback.
void unregister_exit_wait(std::intptr_t registration) { UnregisterWait(as_handle(registration)); }

}  // namespace pump_system

std::intptr_t register_system_exit_wait(ExitWait& wait, std::uint32_t& error) {
  pin_this_module();
  HANDLE registration = nullptr;
  if (!RegisterWaitForSingleObject(&registration, as_handle(wait.process), exit_wait_fired, &wait, INFINITE,
                                   WT_EXECUTEONLYONCE)) {
    error = GetLastError();
    return 0;
  }
  return reinterpret_cast<std::intptr_t>(registration);
}

std::string exit_wait_failure_text(std::uint32_t) { return "RegisterWaitForSingleObject failed"; }

}  // namespace torvik::midspawn
