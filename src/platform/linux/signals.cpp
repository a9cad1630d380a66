#include "platform/signals.h"

#include <execinfo.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

namespace torvik::platform {

void ignore_broken_pipe_signal() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

std::string capture_backtrace() {
  void* frames[128];
  int count = ::backtrace(frames, 128);
  if (count <= 1) return {};
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count), &std::free);
  if (!symbols) return {};
  std::string out;
  for (int i = 1; i < count; ++i) {
    out += std::to_string(i - 1);
    out += ": ";
    out += symbols.get()[i];
    if (i + 1 < count) out += '\n';
  }
  return out;
}

}  // namespace torvik::platform
