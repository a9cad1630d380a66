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
//   shm <id>                 attaches the System V shared-memory segment
//                            <id> and writes "escaped" at its start
//   msg <id>                 sends a message into System V queue <id>
//   cmdline <reversed text>  looks for the text (given reversed, so that no
//                            command line holds it) in every process's
//                            command line under /proc
//   key <description> <id>  reads a "user" key found by its description in
//                            the session keyring, else key <id> itself
//   user-namespace <call>    makes a new user namespace with unshare, clone
//                            or clone3 (the raw system call)
//   packet-socket            opens a raw AF_PACKET socket
//   netfilter                asks nf_tables for its tables over netfilter
//                            netlink
//   chroot                   changes the root folder to /
//   map-write <path>         writes "escaped" at the start of a file through
//                            a shared writable mapping
//   map-protect <path>       the same through a shared read-only mapping
//                            made writable with mprotect
//   map-race <set-id> <plain>
//                            the same through mappings of one descriptor
//                            number under which a second thread keeps
//                            putting the two files in turn (200 tries)
//   open-race <set-id> <plain> <seconds>
//                            for that long, tries to open the set-ID
//                            program for writing or map it shared and
//                            writable while threads swap a descriptor
//                            number and a name between it and the plain
//                            file and a forked helper keeps sending SIGCONT;
//                            prints the number of tries
//   nested <attempt...>      makes user, network, mount and host-name
//                            namespaces of its own (unshare, no exec, so
//                            that it holds every capability in them), then
//                            makes the attempt
// One more mode runs outside a worker, as juvo would:
//   hold-worker <policy> <seconds>  starts the policy's worker, has it start
//                                   `setsid sleep <seconds>`, prints "ready"
//                                   and waits until it is killed
//   key-worker <policy> <description> <secret>
//                                   joins a new session keyring holding a
//                                   "user" key <description> = <secret>,
//                                   starts the policy's worker, has it run
//                                   the key attempt on that key and prints
//                                   the call's output

namespace torvik::sandbox {

inline constexpr const char* kEscapeProbeFlag = "--escape-probe";

int run_escape_probe(int argc, char** argv);

}  // namespace torvik::sandbox
