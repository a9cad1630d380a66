// lowgate.exe: runs one command with fewer rights than its caller.

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "launcher.h"
#include "system_win32.h"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::u16string> args;
  for (int i = 1; i < argc; ++i) {
    const std::wstring_view arg(argv[i]);
    args.emplace_back(arg.begin(), arg.end());
  }
  // Wide text goes through "%ls": "%s" would print only its first character
  // with mingw's C99 printf. Standard error is in text mode, so "\n" is
  // written as "\r\n".
  torvik::lowgate::Win32LauncherSystem system([](const std::u16string& text) {
    const std::wstring wide(text.begin(), text.end());
    std::fwprintf(stderr, L"%ls", wide.c_str());
    std::fflush(stderr);
  });
  return static_cast<int>(torvik::lowgate::launcher_main(args, system));
}
