#pragma once
// The JavaScript class Library: loads an SDK library by path and calls its exports.
#include <napi.h>

namespace fd_addon {

class Library : public Napi::ObjectWrap<Library> {
 public:
  static Napi::Object Init(Napi::Env env, Napi::Object exports);
  explicit Library(const Napi::CallbackInfo& info);
  ~Library() override;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  static Napi::FunctionReference* constructor;

 private:
  void Load(const Napi::CallbackInfo& info);
  void StartService(const Napi::CallbackInfo& info);
  void CallStartService(const Napi::CallbackInfo& info);
  void Post(const Napi::CallbackInfo& info);
  void CallPost(const Napi::CallbackInfo& info);

  void* handle = nullptr;
};

}  // namespace fd_addon
