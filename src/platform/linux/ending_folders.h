#pragma once

// The private folders (private_folder.h) that are removed when the process
// ends, kept where a signal handler can reach them. Every function may be
// called from any thread; those marked so are also safe in a signal handler.

namespace torvik::platform {

// Remembers folder `path` (absolute) for removal at the process's end; its
// slot, or -1 when the path is too long or every slot is taken (the folder
// then stays for a later sweep should the process end first).
int remember_ending_folder(const char* path);

// Forgets the folder in `slot` (from remember_ending_folder; -1 does
// nothing). Should the process be removing it at that moment, the slot is
// left to that removal.
void forget_ending_folder(int slot);

// True while a folder is remembered. Safe in a signal handler.
bool has_ending_folders();

// Removes every remembered folder with everything in it, its marker
// (private_folder.cpp) last. Safe in a signal handler; the children that could still write into the folders
// must have ended first.
void remove_ending_folders();

// Removes the folder at `path` and everything beneath it (see
// remove_folder_tree in private_folder.h); a file named `keep_until_last`
// directly in it, when not null, goes last, just before the folder itself.
// Only system calls, no allocation: safe in a signal handler. 0, or the
// error that stopped it.
int remove_tree(const char* path, const char* keep_until_last = nullptr);

}  // namespace torvik::platform
