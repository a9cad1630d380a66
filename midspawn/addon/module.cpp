// The midspawn add-on's module: registration, the three exports, the checks
// and conversion of their arguments, and the child's thread-safe function
// that carries every event of one child to JavaScript.
//
// Node-API errors are values here (no C++ exceptions): a failed call leaves a
// JavaScript error pending, which every step checks before it goes on.

#include <napi.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/process_control.h"
#include "core/spawn.h"
#include "core/utf16.h"
#include "pump.h"

namespace torvik::midspawn {
namespace {

constexpr const char* kEventsResourceName = "MediumILEvents";

struct ChildEvent {
  enum class Kind { standard_output, standard_error, exit, close };
  Kind kind = Kind::exit;
  std::vector<char> chunk;
  std::uint32_t code = 0;
};

struct ChildCallbacks {
  Napi::FunctionReference on_exit;
  Napi::FunctionReference on_stdout;
  Napi::FunctionReference on_stderr;
  Napi::FunctionReference on_close;
};

// One thread-safe function per child carries all four callbacks in one
// queue, so that the close, queued after every chunk and the exit, is also
// called after them. It starts with three shares, one for each producer.
//
// The sink outlives its function when it must: a host environment that is
// torn down (process.exit(), a Worker ending) destroys the function at once,
// while the producers may still be blocked in a read. The finalizer marks the
// sink closed under the same lock that every Node-API call here is made
// under, so that no producer touches the function afterwards; a call that
// answers napi_closing has taken that producer's share and closes the sink
// too. The sink itself is freed by the last of the three shares and the
// finalizer.
class ThreadSafeSink final : public EventSink {
 public:
  // Makes the sink and its thread-safe function. Answers nullptr with a
  // JavaScript error pending when the function cannot be made.
  static ThreadSafeSink* create(Napi::Env env, ChildCallbacks callbacks) {
    auto sink = std::make_unique<ThreadSafeSink>(std::move(callbacks));
    const Napi::String name = Napi::String::New(env, kEventsResourceName);
    const napi_status status = napi_create_threadsafe_function(
        env, nullptr, nullptr, name, 0, 3, sink.get(), finalize, sink.get(), call_js, &sink->function_);
    if (status != napi_ok) {
      if (!env.IsExceptionPending()) Napi::Error::New(env).ThrowAsJavaScriptException();
      return nullptr;
    }
    return sink.release();  // freed by its last holder (drop_holder)
  }

  explicit ThreadSafeSink(ChildCallbacks callbacks) : callbacks_(std::move(callbacks)) {}

  bool post_chunk(OutputStream stream, std::vector<char> chunk) override {
    auto event = std::make_unique<ChildEvent>();
    event->kind = stream == OutputStream::standard_output ? ChildEvent::Kind::standard_output
                                                          : ChildEvent::Kind::standard_error;
    event->chunk = std::move(chunk);
    return post(std::move(event));
  }

  bool post_exit(std::uint32_t code) override { return post_code(ChildEvent::Kind::exit, code); }
  bool post_close(std::uint32_t code) override { return post_code(ChildEvent::Kind::close, code); }

  void release() override {
    {
      const std::lock_guard lock(mutex_);
      if (!closed_) napi_release_threadsafe_function(function_, napi_tsfn_release);
    }
    drop_holder();
  }

 private:
  bool post_code(ChildEvent::Kind kind, std::uint32_t code) {
    auto event = std::make_unique<ChildEvent>();
    event->kind = kind;
    event->code = code;
    return post(std::move(event));
  }

  bool post(std::unique_ptr<ChildEvent> event) {
    const std::lock_guard lock(mutex_);
    if (closed_) return false;
    const napi_status status = napi_call_threadsafe_function(function_, event.get(), napi_tsfn_blocking);
    if (status == napi_closing) closed_ = true;
    if (status != napi_ok) return false;
    event.release();  // call_js frees it
    return true;
  }

  // One of the four holders (three shares and the finalizer) lets go; the
  // last frees the sink.
  void drop_holder() {
    if (holders_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      const std::unique_ptr<ThreadSafeSink> owned(this);
    }
  }

  // Runs on the JavaScript thread for each queued event; without an
  // environment (the function being torn down) the event is only freed.
  // Plain Node-API calls: while a Worker is being ended nothing can be thrown,
  // and a failed call must not become a fatal error.
  static void call_js(napi_env env, napi_value, void* context, void* data) {
    const std::unique_ptr<ChildEvent> event(static_cast<ChildEvent*>(data));
    if (env == nullptr || event == nullptr) return;
    const ChildCallbacks& callbacks = static_cast<ThreadSafeSink*>(context)->callbacks_;
    napi_value argument = nullptr;
    const Napi::FunctionReference* callback = nullptr;
    napi_status status = napi_ok;
    switch (event->kind) {
      case ChildEvent::Kind::standard_output:
      case ChildEvent::Kind::standard_error:
        status = napi_create_buffer_copy(env, event->chunk.size(), event->chunk.data(), nullptr, &argument);
        callback =
            event->kind == ChildEvent::Kind::standard_output ? &callbacks.on_stdout : &callbacks.on_stderr;
        break;
      case ChildEvent::Kind::exit:
      case ChildEvent::Kind::close:
        status = napi_create_uint32(env, event->code, &argument);
        callback = event->kind == ChildEvent::Kind::exit ? &callbacks.on_exit : &callbacks.on_close;
        break;
    }
    if (status != napi_ok) {
      throw_last_error(env);
      return;
    }
    napi_value function = nullptr;
    napi_value receiver = nullptr;
    if (napi_get_reference_value(env, *callback, &function) != napi_ok || function == nullptr ||
        napi_get_undefined(env, &receiver) != napi_ok) {
      return;
    }
    // An exception the callback throws stays pending: Node reports it.
    napi_call_function(env, receiver, function, 1, &argument, nullptr);
  }

  // Throws the failed call's Node-API error, unless one is pending already
  // or nothing can be thrown any more.
  static void throw_last_error(napi_env env) {
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) != napi_ok || pending) return;
    const napi_extended_error_info* info = nullptr;
    const char* message = "Node-API call failed";
    if (napi_get_last_error_info(env, &info) == napi_ok && info != nullptr &&
        info->error_message != nullptr) {
      message = info->error_message;
    }
    napi_throw_error(env, nullptr, message);
  }

  // Runs on the JavaScript thread just before Node-API frees the function,
  // whether every share was released or the environment is being torn down.
  static void finalize(napi_env, void* data, void*) {
    auto* sink = static_cast<ThreadSafeSink*>(data);
    {
      const std::lock_guard lock(sink->mutex_);
      sink->closed_ = true;
    }
    // The references belong to the JavaScript thread: let go of them here.
    sink->callbacks_ = ChildCallbacks();
    sink->drop_holder();
  }

  std::mutex mutex_;
  bool closed_ = false;  // guarded by mutex_: the function is gone, or going
  std::atomic<int> holders_{4};
  napi_threadsafe_function function_ = nullptr;
  ChildCallbacks callbacks_;
};

Napi::Value throw_type_error(Napi::Env env, const std::string& message) {
  Napi::TypeError::New(env, message).ThrowAsJavaScriptException();
  return env.Undefined();
}

// The argument readers below answer nullopt once a JavaScript error is
// pending: their own TypeError, or one that a getter threw.

std::optional<Napi::Value> property(Napi::Env env, const Napi::Object& object, const Napi::Value& key) {
  Napi::Value value = object.Get(key);
  if (env.IsExceptionPending()) return std::nullopt;
  return value;
}

std::optional<bool> has_property(Napi::Env env, const Napi::Object& object, const char* key) {
  const bool has = object.Has(key);
  if (env.IsExceptionPending()) return std::nullopt;
  return has;
}

// A string value as UTF-16. `wrong_type` is thrown for any other value; a
// NUL character, which would cut a Windows command line short and split an
// environment entry in two, throws a TypeError naming `field`.
std::optional<std::u16string> text_of(Napi::Env env, const Napi::Value& value, const std::string& wrong_type,
                                      const std::string& field) {
  if (!value.IsString()) {
    throw_type_error(env, wrong_type);
    return std::nullopt;
  }
  const std::string utf8 = value.As<Napi::String>().Utf8Value();
  if (env.IsExceptionPending()) return std::nullopt;
  if (utf8.find('\0') != std::string::npos) {
    throw_type_error(env, "Expected a string without NUL characters: " + field);
    return std::nullopt;
  }
  return utf8_to_utf16(utf8);
}

std::optional<std::vector<std::u16string>> read_args(Napi::Env env, const Napi::Value& value) {
  const std::string wrong_type = "Expected array of strings: args";
  if (!value.IsArray()) {
    throw_type_error(env, wrong_type);
    return std::nullopt;
  }
  const auto array = value.As<Napi::Array>();
  const std::uint32_t length = array.Length();
  std::vector<std::u16string> args;
  args.reserve(length);
  for (std::uint32_t i = 0; i < length; ++i) {
    const Napi::Value element = array.Get(i);
    if (env.IsExceptionPending()) return std::nullopt;
    auto text = text_of(env, element, wrong_type, "args[" + std::to_string(i) + "]");
    if (!text) return std::nullopt;
    args.push_back(std::move(*text));
  }
  return args;
}

// Every property Node-API lists for `env`, in that order; a property whose
// value is not a string is skipped without notice.
std::optional<EnvironmentPairs> read_env(Napi::Env env, const Napi::Object& object) {
  const Napi::Array names = object.GetPropertyNames();
  if (env.IsExceptionPending()) return std::nullopt;
  EnvironmentPairs pairs;
  for (std::uint32_t i = 0; i < names.Length(); ++i) {
    const Napi::Value key = names.Get(i);
    if (env.IsExceptionPending()) return std::nullopt;
    const auto value = property(env, object, key);
    if (!value) return std::nullopt;
    if (!value->IsString()) continue;
    auto name = text_of(env, key, "Expected object: options.env", "options.env");
    if (!name) return std::nullopt;
    auto text = text_of(env, *value, "Expected object: options.env",
                        "options.env." + key.As<Napi::String>().Utf8Value());
    if (!text) return std::nullopt;
    pairs.emplace_back(std::move(*name), std::move(*text));
  }
  return pairs;
}

bool read_options(Napi::Env env, const Napi::Value& value, MediumSpawnRequest& request) {
  if (!value.IsObject()) {
    throw_type_error(env, "Expected object argument: options");
    return false;
  }
  const auto options = value.As<Napi::Object>();
  const auto has_cwd = has_property(env, options, "cwd");
  if (!has_cwd) return false;
  if (*has_cwd) {
    const auto cwd = property(env, options, Napi::String::New(env, "cwd"));
    if (!cwd) return false;
    auto text = text_of(env, *cwd, "Expected string: options.cwd", "options.cwd");
    if (!text) return false;
    request.cwd = std::move(*text);
  }
  const auto has_env = has_property(env, options, "env");
  if (!has_env) return false;
  if (*has_env) {
    const auto env_value = property(env, options, Napi::String::New(env, "env"));
    if (!env_value) return false;
    if (!env_value->IsObject()) {
      throw_type_error(env, "Expected object: options.env");
      return false;
    }
    auto pairs = read_env(env, env_value->As<Napi::Object>());
    if (!pairs) return false;
    request.env = std::move(*pairs);
  }
  return true;
}

std::optional<Napi::FunctionReference> read_callback(Napi::Env env, const Napi::Object& callbacks,
                                                     const char* name) {
  const auto value = property(env, callbacks, Napi::String::New(env, name));
  if (!value) return std::nullopt;
  if (!value->IsFunction()) {
    throw_type_error(env, std::string("Expected function: callbacks.") + name);
    return std::nullopt;
  }
  return Napi::Persistent(value->As<Napi::Function>());
}

std::optional<ChildCallbacks> read_callbacks(Napi::Env env, const Napi::Value& value) {
  if (!value.IsObject()) {
    throw_type_error(env, "Expected object argument: callbacks");
    return std::nullopt;
  }
  const auto object = value.As<Napi::Object>();
  ChildCallbacks callbacks;
  auto on_exit = read_callback(env, object, "onExit");
  if (!on_exit) return std::nullopt;
  auto on_stdout = read_callback(env, object, "onStdout");
  if (!on_stdout) return std::nullopt;
  auto on_stderr = read_callback(env, object, "onStderr");
  if (!on_stderr) return std::nullopt;
  auto on_close = read_callback(env, object, "onClose");
  if (!on_close) return std::nullopt;
  callbacks.on_exit = std::move(*on_exit);
  callbacks.on_stdout = std::move(*on_stdout);
  callbacks.on_stderr = std::move(*on_stderr);
  callbacks.on_close = std::move(*on_close);
  return callbacks;
}

Napi::Value make_spawn_result(Napi::Env env, std::uint32_t pid) {
  Napi::Object result = Napi::Object::New(env);
  result.Set("pid", Napi::Number::New(env, pid));
  return result;
}

// spawnMediumIL(command, args, options, callbacks) -> { pid }. Every argument
// is checked before anything is made, so a wrong one starts nothing.
Napi::Value spawn_medium_il(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  if (info.Length() < 4)
    return throw_type_error(env, "Expected 4 arguments: command, args, options, callbacks");

  MediumSpawnRequest request;
  auto command = text_of(env, info[0], "Expected string argument: command", "command");
  if (!command) return env.Undefined();
  request.command = std::move(*command);
  auto args = read_args(env, info[1]);
  if (!args) return env.Undefined();
  request.args = std::move(*args);
  if (!read_options(env, info[2], request)) return env.Undefined();
  auto callbacks = read_callbacks(env, info[3]);
  if (!callbacks) return env.Undefined();

  // The sink comes before the child, so that a sink that cannot be made
  // leaves no child running.
  ThreadSafeSink* sink = ThreadSafeSink::create(env, std::move(*callbacks));
  if (sink == nullptr) return env.Undefined();

  const MediumSpawnResult child = create_medium_il_process(request);
  if (!child.ok) {
    for (int share = 0; share < 3; ++share) sink->release();
    Napi::Error::New(env, child.message).ThrowAsJavaScriptException();
    return env.Undefined();
  }
  const auto pumped = pump_child(child, *sink);
  if (!pumped) {
    Napi::Error::New(env, pumped.error()).ThrowAsJavaScriptException();
    return env.Undefined();
  }
  return make_spawn_result(env, child.pid);
}

Napi::Value is_elevated_export(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), is_elevated());
}

Napi::Value kill_process_export(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsNumber()) {
    throw_type_error(env, "Expected number argument: pid");
    return Napi::Boolean::New(env, false);
  }
  std::uint32_t pid = info[0].As<Napi::Number>().Uint32Value();
  if (env.IsExceptionPending()) pid = 0;
  return Napi::Boolean::New(env, kill_process(pid));
}

}  // namespace

Napi::Object init_addon(Napi::Env env, Napi::Object exports) {
  exports.Set("spawnMediumIL", Napi::Function::New(env, spawn_medium_il, "spawnMediumIL"));
  exports.Set("isElevated", Napi::Function::New(env, is_elevated_export, "isElevated"));
  exports.Set("killProcess", Napi::Function::New(env, kill_process_export, "killProcess"));
  return exports;
}

}  // namespace torvik::midspawn

using torvik::midspawn::init_addon;
NODE_API_MODULE(midspawn, init_addon)
