// A stand-in for a Node.js host, named other than node.exe:
//   napi_stand_in_host <add-on path>
// Exports the three Node-API functions that the midspawn add-on's
// registration calls, loads the add-on, prints the API version it reads and
// runs its registration, printing each function it creates and each
// property it sets on the exports object. That the add-on's calls arrive here
// shows its delay-load hook binds "node.exe" to the hosting executable.

#include <windows.h>

#include <node_api.h>

#include <cstdint>
#include <cstdio>

namespace {

// Opaque stand-ins for the values the add-on hands back and forth.
int fake_env_storage = 0;
int fake_exports_storage = 0;
int fake_function_storage = 0;

napi_env fake_env() { return reinterpret_cast<napi_env>(&fake_env_storage); }
napi_value fake_exports() { return reinterpret_cast<napi_value>(&fake_exports_storage); }
napi_value fake_function() { return reinterpret_cast<napi_value>(&fake_function_storage); }

}  // namespace

extern "C" {

napi_status NAPI_CDECL napi_create_function(napi_env, const char* utf8name, size_t, napi_callback, void*,
                                            napi_value* result) {
  std::printf("created %s\n", utf8name != nullptr ? utf8name : "(anonymous)");
  *result = fake_function();
  return napi_ok;
}

napi_status NAPI_CDECL napi_add_finalizer(napi_env, napi_value, void*, node_api_basic_finalize, void*,
                                          napi_ref* result) {
  if (result != nullptr) *result = nullptr;
  return napi_ok;
}

napi_status NAPI_CDECL napi_set_named_property(napi_env, napi_value object, const char* utf8name,
                                               napi_value value) {
  std::printf("set %s%s\n", utf8name,
              object == fake_exports() && value == fake_function() ? "" : " (elsewhere)");
  return napi_ok;
}
}

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: napi_stand_in_host <add-on path>\n");
    return 2;
  }
  HMODULE addon = LoadLibraryW(argv[1]);
  if (addon == nullptr) {
    std::fprintf(stderr, "LoadLibraryW failed (error %lu)\n", GetLastError());
    return 1;
  }
  using GetVersion = std::int32_t (*)();
  using Register = napi_value (*)(napi_env, napi_value);
  // Through void (*)(), the one function type that converts to any other
  // without a warning.
  const auto get_version = reinterpret_cast<GetVersion>(
      reinterpret_cast<void (*)()>(GetProcAddress(addon, "node_api_module_get_api_version_v1")));
  const auto register_module = reinterpret_cast<Register>(
      reinterpret_cast<void (*)()>(GetProcAddress(addon, "napi_register_module_v1")));
  if (get_version == nullptr || register_module == nullptr) {
    std::fprintf(stderr, "the add-on lacks its entry points\n");
    return 1;
  }
  std::printf("api version %d\n", static_cast<int>(get_version()));
  std::fflush(stdout);
  const napi_value answer = register_module(fake_env(), fake_exports());
  std::printf("registration returned %s\n", answer == fake_exports() ? "the exports" : "something else");
  return 0;
}
