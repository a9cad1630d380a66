// lowgate.exe: runs one command with fewer rights than its caller.

#include <windows.h>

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
  torvik::lowgate::Win32LauncherSystem system;
  return static_cast<int>(torvik::lowgate::launcher_main(args, system));
}
