/*
 * Wraps a dynamically loaded library in a JavaScript object. The constructor opens the library and
 * keeps its handle; each method checks its arguments, looks its symbol up in that handle, calls it
 * and hands the outcome to a JavaScript callback before returning. The public entry points only
 * add the guard around Load, CallStartService and CallPost, where the work is done. The handle
 * stays null when loading fails, so the methods and the destructor test it first.
 */
#include "library.h"

#include <dlfcn.h>
#include <limits.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "napi_util.h"
#include "trace.h"

namespace fd_addon {

// Released only with the process: it just keeps the constructor alive.
Napi::FunctionReference* Library::constructor = nullptr;

namespace {

// The SDK libraries' startService answers a 64-bit status; it is called through that type.
using StartServiceFn = int64_t (*)();
using PostFn = int (*)(const char* command, char** response, size_t* response_length);

// dlerror answers null when no error is pending, and reading the text also clears it, so a second
// call for the same failure would give the empty text.
std::string LoaderError() {
  const char* error = dlerror();
  return error != nullptr ? error : "";
}

// Lines the class writes once through printf and once through the output stream.
void TraceTwice(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
  std::cout << text << std::endl;
}

}  // namespace

Napi::Object Library::Init(Napi::Env env, Napi::Object exports) {
  Napi::Function cls = DefineClass(env, "Library",
                                   {InstanceMethod("startService", &Library::StartService),
                                    InstanceMethod("Post_EntrypointReturn", &Library::Post)});
  constructor = new Napi::FunctionReference(Napi::Persistent(cls));
  // Without this, the reference's destructor would try to release it through Node-API, possibly
  // when the environment is already gone.
  constructor->SuppressDestruct();
  exports.Set("Library", cls);
  return exports;
}

Library::Library(const Napi::CallbackInfo& info) : Napi::ObjectWrap<Library>(info) {
  GuardedVoid(info.Env(), "Library", [&] { Load(info); });
}

// Each failure leaves a TypeError pending and returns with handle still null, so script sees the
// construction throw.
void Library::Load(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::printf("%s init\n", "Library");
  std::fflush(stdout);
  std::cout << "Library" << " init" << std::endl;
  if (info.Length() < 1 || !info[0].IsString()) {
    Napi::TypeError::New(env, "Path to .dylib is required").ThrowAsJavaScriptException();
    return;
  }
  std::string path = info[0].As<Napi::String>().Utf8Value();
  // The loader copies a name without '/' onto its stack: a name of megabytes would overflow it.
  // No file name the system can open is this long (PATH_MAX counts the closing NUL).
  if (path.size() >= PATH_MAX) {
    Napi::TypeError::New(env, "Failed to load library: path longer than " + std::to_string(PATH_MAX - 1) + " bytes")
        .ThrowAsJavaScriptException();
    return;
  }
  Trace("Library loaded with path: " + path);
  // Drops an error left by an earlier loader call, so that LoaderError below reports this dlopen.
  dlerror();
  // Lazy binding resolves functions at their first call, so a library with a missing function can
  // still load here and fail only when that function is used.
  handle = dlopen(path.c_str(), RTLD_LAZY);
  if (handle == nullptr) {
    Napi::TypeError::New(env, "Failed to load library: " + LoaderError()).ThrowAsJavaScriptException();
    return;
  }
  Trace("Library loaded successfully");
}

// Only the trace line is guarded; dlclose stands outside, so a failure while printing doesn't keep
// the library open.
Library::~Library() {
  if (handle == nullptr) return;
  qyx::Guarded("Library release", [this] {
    FaultPoint("Library release");
    std::printf("%p release\n", handle);
    std::fflush(stdout);
  });
  dlclose(handle);
}

void Library::StartService(const Napi::CallbackInfo& info) {
  GuardedVoid(info.Env(), "Library.startService", [&] { CallStartService(info); });
}

// The number in argument 0 is checked for its type but not passed on. The status of startService
// is dropped too: the callback gets null and 0 whenever the symbol was found and called.
void Library::CallStartService(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  TraceTwice("StartService");
  if (info.Length() < 2 || !info[0].IsNumber() || !info[1].IsFunction()) {
    Napi::TypeError::New(env, "Expected a number and a callback function").ThrowAsJavaScriptException();
    return;
  }
  auto start = handle != nullptr ? reinterpret_cast<StartServiceFn>(dlsym(handle, "startService")) : nullptr;
  if (start == nullptr) {
    Trace("Start Service Failed");
    Napi::TypeError::New(env, "Start Service Failed").ThrowAsJavaScriptException();
    return;
  }
  (void)start();
  info[1].As<Napi::Function>().Call(env.Global(), {env.Null(), Napi::Number::New(env, 0)});
}

void Library::Post(const Napi::CallbackInfo& info) {
  GuardedVoid(info.Env(), "Library.Post_EntrypointReturn", [&] { CallPost(info); });
}

// Unlike startService, a missing symbol throws nothing and leaves the callback uncalled; it is
// only traced. Otherwise the callback gets (error text, status, null) for a nonzero status, or
// (null, 0, reply text) for zero.
void Library::CallPost(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Trace("Call Post_EntrypointReturn");
  if (info.Length() < 2 || !info[0].IsString() || !info[1].IsFunction()) {
    Napi::TypeError::New(env, "Expected a string and a callback function").ThrowAsJavaScriptException();
    return;
  }
  Trace("Post_EntrypointReturn");
  dlerror();
  auto post = handle != nullptr ? reinterpret_cast<PostFn>(dlsym(handle, "Post_EntrypointReturn")) : nullptr;
  if (post == nullptr) {
    TraceErr("Failed to load function: " + LoaderError());
    return;
  }
  Trace("Post_EntrypointReturn loaded successfully");
  std::string command = info[0].As<Napi::String>().Utf8Value();
  Trace(std::string("Command: ") + command.c_str());
  // Starts as null so that a library which sets no reply is handled below: free accepts null, and
  // the reply text becomes empty.
  char* reply = nullptr;
  size_t reply_length = 0;
  // The command crosses as a C string, so the library sees it only up to the first NUL character.
  int status = post(command.c_str(), &reply, &reply_length);
  Napi::Function callback = info[1].As<Napi::Function>();
  if (status != 0) {
    TraceErr("Command execution failed.");
    // A failing library allocates nothing; free(nullptr) keeps a stray buffer from leaking.
    std::free(reply);
    callback.Call(env.Global(), {Napi::String::New(env, "Command execution failed."),
                                 Napi::Number::New(env, status), env.Null()});
    return;
  }
  // Copied by length and not up to a NUL, so the reply needs no terminator and may contain NUL
  // bytes.
  std::string text = reply != nullptr ? std::string(reply, reply_length) : std::string();
  Trace("Command executed successfully.");
  Trace("Response size: " + std::to_string(reply_length));
  Trace("Response: " + text);
  callback.Call(env.Global(), {env.Null(), Napi::Number::New(env, 0), Napi::String::New(env, text)});
  std::free(reply);
}

}  // namespace fd_addon
