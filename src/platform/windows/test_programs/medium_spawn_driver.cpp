// Drives the Medium-integrity creation core from the command line:
//   medium_spawn_driver [--env NAME=VALUE]... [--cwd DIR] -- COMMAND ARGS...
// Copies the child's output and error streams to its own, waits, and exits
// with the child's code; a failed creation prints its message and exits 1.

#include <windows.h>

#include <cstdio>
#include <string>
#include <thread>

#include "core/spawn.h"

namespace {

std::u16string to_u16(std::wstring_view text) { return std::u16string(text.begin(), text.end()); }

void copy_stream(HANDLE from, DWORD to) {
  HANDLE target = GetStdHandle(to);
  char buffer[8192];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(from, buffer, sizeof(buffer), &got, nullptr) || got == 0) return;
    DWORD done = 0;
    while (done < got) {
      DWORD written = 0;
      if (!WriteFile(target, buffer + done, got - done, &written, nullptr) || written == 0) return;
      done += written;
    }
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  torvik::midspawn::MediumSpawnRequest request;
  int i = 1;
  for (; i < argc; ++i) {
    const std::wstring arg = argv[i];
    if (arg == L"--") {
      ++i;
      break;
    }
    if (arg == L"--env" && i + 1 < argc) {
      const std::wstring pair = argv[++i];
      const auto equals = pair.find(L'=');
      request.env.emplace_back(to_u16(pair.substr(0, equals)), equals == std::wstring::npos
                                                                   ? std::u16string()
                                                                   : to_u16(pair.substr(equals + 1)));
    } else if (arg == L"--cwd" && i + 1 < argc) {
      request.cwd = to_u16(argv[++i]);
    } else {
      std::fwprintf(stderr, L"medium_spawn_driver: unexpected argument %ls\n", arg.c_str());
      return 2;
    }
  }
  if (i >= argc) {
    std::fwprintf(stderr, L"medium_spawn_driver: no command\n");
    return 2;
  }
  request.command = to_u16(argv[i]);
  for (++i; i < argc; ++i) request.args.push_back(to_u16(argv[i]));

  const auto result = torvik::midspawn::create_medium_il_process(request);
  if (!result.ok) {
    std::fprintf(stderr, "%s\n", result.message.c_str());
    return 1;
  }
  HANDLE process = reinterpret_cast<HANDLE>(result.process);
  HANDLE output = reinterpret_cast<HANDLE>(result.stdout_read);
  HANDLE error = reinterpret_cast<HANDLE>(result.stderr_read);
  std::thread errors([error] { copy_stream(error, STD_ERROR_HANDLE); });
  copy_stream(output, STD_OUTPUT_HANDLE);
  errors.join();
  WaitForSingleObject(process, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process, &code);
  CloseHandle(output);
  CloseHandle(error);
  CloseHandle(process);
  return static_cast<int>(code);
}
