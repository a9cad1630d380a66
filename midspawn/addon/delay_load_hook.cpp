// The add-on's Node-API functions are delay-loaded imports of "node.exe".
// When the loader asks for that module, this hook answers with the module of
// the executable that hosts the process, so that the add-on binds to
// whichever program loaded it (node.exe, or an embedder under another name).

#include <windows.h>
// delayimp.h needs windows.h first.
#include <delayimp.h>

#include <cstring>

namespace {

FARPROC WINAPI node_module_hook(unsigned notification, PDelayLoadInfo info) {
  if (notification == dliNotePreLoadLibrary && info != nullptr && info->szDll != nullptr &&
      _stricmp(info->szDll, "node.exe") == 0) {
    return reinterpret_cast<FARPROC>(GetModuleHandleA(nullptr));
  }
  return nullptr;
}

}  // namespace

// Defined in a block: an initialised declaration marked extern "C" on its own
// line draws a warning.
extern "C" {
PfnDliHook __pfnDliNotifyHook2 = node_module_hook;
}
