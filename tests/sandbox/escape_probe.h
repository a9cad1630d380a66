#pragma once

// Attempts the escape tests make from inside a worker, as one small program
// (this test program started with kEscapeProbeFlag): each prints one line,
// "escape-done" when the attempt succeeded or "escape-refused: <system text>", and exits
// 0 or 1 accordingly.
//   connect <path>           connects to a Unix socket at a path and writes a line
//   connect-abstract <name>  the same for an abstract socket name
//   socketpair               makes a connected pair of Unix sockets
//   sethostname <name>       sets the host name
//   securebits               prints the secure bits ("securebits=<hex>")
// One more mode runs outside a worker, as juvo would:
//   hold-worker <policy> <seconds>  starts the policy's worker, has it start
//                                   `setsid sleep <seconds>`, prints "ready"
//                                   and waits until it is killed

namespace torvik::sandbox {

inline constexpr const char* kEscapeProbeFlag = "--escape-probe";

int run_escape_probe(int argc, char** argv);

}  // namespace torvik::sandbox
