// A test child for the Wine tests. Modes:
//   exit N         exits with N
//   sleep MS       sleeps MS milliseconds, then exits 0
//   ready MS       writes "ready" and a line feed, then sleeps MS milliseconds
//   args ...       writes each later argument, as the system's parser read
//                  it, in brackets, one a line
//   env NAME       writes the variable's value; exits 1 when it is unset
//   envdump        writes every NAME=value of its environment, one a line
//   bytes N        writes N bytes to standard output with raw WriteFile
//   stderr TEXT    writes TEXT and a line feed to standard error
//   grandchild MS  starts "sleep MS" of itself, which keeps standard output,
//                  and exits 0 at once

#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <cwchar>
#include <string>
#include <vector>

namespace {

std::string to_utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                       nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr,
                      nullptr);
  return out;
}

void write_all(DWORD which, const std::string& data) {
  HANDLE handle = GetStdHandle(which);
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD written = 0;
    if (!WriteFile(handle, data.data() + done, static_cast<DWORD>(data.size() - done), &written, nullptr) ||
        written == 0) {
      return;
    }
    done += written;
  }
}

unsigned long number(const wchar_t* text) { return std::wcstoul(text, nullptr, 10); }

}  // namespace

int wmain() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 2) return 2;
  const std::wstring mode = argv[1];
  if (mode == L"exit" && argc > 2) return static_cast<int>(number(argv[2]));
  if (mode == L"sleep" && argc > 2) {
    Sleep(number(argv[2]));
    return 0;
  }
  if (mode == L"ready" && argc > 2) {
    write_all(STD_OUTPUT_HANDLE, "ready\n");
    Sleep(number(argv[2]));
    return 0;
  }
  if (mode == L"args") {
    std::string out;
    for (int i = 2; i < argc; ++i) out += "[" + to_utf8(argv[i]) + "]\n";
    write_all(STD_OUTPUT_HANDLE, out);
    return 0;
  }
  if (mode == L"env" && argc > 2) {
    std::vector<wchar_t> buffer(32768);
    SetLastError(0);
    const DWORD length = GetEnvironmentVariableW(argv[2], buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return 1;
    write_all(STD_OUTPUT_HANDLE, to_utf8(std::wstring_view(buffer.data(), length)) + "\n");
    return 0;
  }
  if (mode == L"envdump") {
    wchar_t* block = GetEnvironmentStringsW();
    std::string out;
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      out += to_utf8(entry) + "\n";
    }
    FreeEnvironmentStringsW(block);
    write_all(STD_OUTPUT_HANDLE, out);
    return 0;
  }
  if (mode == L"bytes" && argc > 2) {
    const unsigned long count = number(argv[2]);
    std::string out(count, '\0');
    for (unsigned long i = 0; i < count; ++i) out[i] = static_cast<char>('a' + i % 26);
    write_all(STD_OUTPUT_HANDLE, out);
    return 0;
  }
  if (mode == L"stderr" && argc > 2) {
    write_all(STD_ERROR_HANDLE, to_utf8(argv[2]) + "\n");
    return 0;
  }
  if (mode == L"grandchild" && argc > 2) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" sleep " + argv[2];
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
      return 3;
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return 0;
  }
  return 2;
}
