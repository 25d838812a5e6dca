/*
 * Loads an SDK library at run time and calls it through its C exports. ArtefactPath turns a
 * variable name into a file path, the constructor fills the function pointers from it, and Post
 * checks how the call treats its outputs while running a command. The pointers are valid only
 * while the object lives, since the destructor closes the handle.
 */
#include "loaded_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "test_home.h"

namespace vesk::testing {

std::string ArtefactPath(const char* name) {
  // The environment wins over the built-in path; an unknown name that is not set there gives an
  // empty string.
  if (const char* v = std::getenv(name)) return v;
  const std::string n = name;
  if (n == "VESK_KEYBOARD_SDK") return VESK_KEYBOARD_SDK_PATH;
  if (n == "VESK_MOUSE_SDK") return VESK_MOUSE_SDK_PATH;
  if (n == "VESK_SDK_PROBE") return VESK_SDK_PROBE_PATH;
  if (n == "VESK_DEVSIM") return VESK_DEVSIM_PATH;
  if (n == "VESK_QYX_SERVICE") return VESK_QYX_SERVICE_PATH;
  return {};
}

LoadedLibrary::LoadedLibrary(const char* name) {
  TestHome();
  const std::string path_text = ArtefactPath(name);
  const char* path = path_text.c_str();
  // RTLD_NOW makes an unresolved symbol fail here instead of in a later call. RTLD_LOCAL keeps the
  // same-named exports of the two libraries apart.
  handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    std::fprintf(stderr, "dlopen %s: %s\n", path, dlerror());
    std::abort();
  }
  startService = reinterpret_cast<StartServiceFn>(dlsym(handle_, "startService"));
  post = reinterpret_cast<PostFn>(dlsym(handle_, "Post_EntrypointReturn"));
  postNotification = reinterpret_cast<NotifyFn>(dlsym(handle_, "postNotification"));
  if (!startService || !post || !postNotification) {
    std::fprintf(stderr, "%s lacks an export\n", path);
    std::abort();
  }
}

LoadedLibrary::~LoadedLibrary() {
  if (handle_) dlclose(handle_);
}

LoadedLibrary::Outcome LoadedLibrary::Post(const std::string& command) const {
  char* response = reinterpret_cast<char*>(0x1);  // sentinels: status 1 must leave them alone
  size_t length = 12345;
  Outcome out;
  out.status = post(command.c_str(), &response, &length);
  if (out.status == 0) {
    // length excludes the terminator, so response[length] must be readable. The buffer is released
    // with free, so the library has to allocate it with malloc.
    if (response[length] != '\0') std::abort();
    out.reply = std::string(response, length);
    std::free(response);
  } else if (response != reinterpret_cast<char*>(0x1) || length != 12345) {
    out.status = -2;  // a failed call touched the outputs
  }
  return out;
}

LoadedLibrary& KeyboardLibrary() {
  static LoadedLibrary lib("VESK_KEYBOARD_SDK");
  return lib;
}

LoadedLibrary& MouseLibrary() {
  static LoadedLibrary lib("VESK_MOUSE_SDK");
  return lib;
}

}  // namespace vesk::testing
