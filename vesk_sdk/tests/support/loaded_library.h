#pragma once
// One SDK library opened with dlopen, its exports looked up by name as the add-on does.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vesk::testing {

class LoadedLibrary {
 public:
  using StartServiceFn = int64_t (*)();
  using PostFn = int (*)(const char*, char**, size_t*);
  using NotifyFn = void (*)(const char*, const char*);

  // Path by ArtefactPath(name); aborts the test process when it cannot load.
  explicit LoadedLibrary(const char* name);
  ~LoadedLibrary();
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  void* handle() const { return handle_; }
  StartServiceFn startService = nullptr;
  PostFn post = nullptr;
  NotifyFn postNotification = nullptr;

  struct Outcome {
    int status = -1;
    std::optional<std::string> reply;  // set when status is 0
  };
  // Runs a command and frees the reply buffer, checking its terminating 0 byte.
  Outcome Post(const std::string& command) const;

 private:
  void* handle_ = nullptr;
};

// VESK_KEYBOARD_SDK, VESK_MOUSE_SDK, VESK_SDK_PROBE: from the environment, else the build's.
std::string ArtefactPath(const char* name);

// The keyboard library of this test process, loaded once.
LoadedLibrary& KeyboardLibrary();
LoadedLibrary& MouseLibrary();

}  // namespace vesk::testing
