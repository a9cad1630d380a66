// Loads a library behind lazy import stubs (cmake/lazy_stubs.py) on the first
// call of one of its functions and resolves that function. Called only from
// juvo_lazy_enter (lazy_enter.S). A library or function that cannot be found
// ends the program with the dynamic loader's own wording and status 127, as a
// library missing at start would.
#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>

namespace {

// One library's record, laid out by the generated stubs.
struct LazyLibrary {
  const char* soname;
  const char* names;             // the function names, one after another, each ended by NUL
  const std::uint32_t* offsets;  // where each name starts in `names`
  void** slots;                  // resolved addresses, empty until first use
  std::uint64_t count;
  void* handle;  // the dlopen handle once loaded
};

std::mutex load_mutex;

void write_all(const char* text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

[[noreturn]] void fail(const char* what, const char* detail) {
  write_all(program_invocation_short_name);
  write_all(": ");
  write_all(what);
  write_all(": ");
  write_all(detail != nullptr ? detail : "unknown error");
  write_all("\n");
  ::_exit(127);
}

void* load(LazyLibrary* library) {
  void* handle = __atomic_load_n(&library->handle, __ATOMIC_ACQUIRE);
  if (handle != nullptr) return handle;
  std::lock_guard lock(load_mutex);
  handle = library->handle;
  if (handle == nullptr) {
    // Global, as a library linked at start would be: plug-ins it loads may
    // look their symbols up in the global scope.
    handle = ::dlopen(library->soname, RTLD_LAZY | RTLD_GLOBAL);
    if (handle == nullptr) fail("error while loading shared libraries", ::dlerror());
    __atomic_store_n(&library->handle, handle, __ATOMIC_RELEASE);
  }
  return handle;
}

}  // namespace

extern "C" __attribute__((visibility("hidden"))) void* juvo_lazy_resolve(LazyLibrary* library,
                                                                         std::uint64_t index) {
  void* slot = __atomic_load_n(&library->slots[index], __ATOMIC_ACQUIRE);
  if (slot != nullptr) return slot;
  void* handle = load(library);
  const char* name = library->names + library->offsets[index];
  ::dlerror();
  void* address = ::dlsym(handle, name);
  if (address == nullptr) fail("symbol lookup error", ::dlerror());
  __atomic_store_n(&library->slots[index], address, __ATOMIC_RELEASE);
  return address;
}
