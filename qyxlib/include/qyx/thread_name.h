#pragma once
// Thread names, so `top -H`, `ps -L`, gdb and profilers show which part of a program is busy.
// Header only, so every module (the simulator and the applications included) names its threads
// the same way whichever flavour of the library it links.
#include <pthread.h>

#include <algorithm>
#include <string_view>

namespace qyx {

// The longest name the kernel keeps (/proc/<pid>/task/<tid>/comm), without its NUL.
inline constexpr size_t kThreadNameMax = 15;

// Names the calling thread: the first kThreadNameMax bytes of `name`. A program's threads are
// told apart by these, so each long-lived one gets a short name of what it does ("usb-reader").
inline void NameThisThread(std::string_view name) {
  char text[kThreadNameMax + 1] = {};
  name.copy(text, std::min(name.size(), kThreadNameMax));
  pthread_setname_np(pthread_self(), text);
}

}  // namespace qyx
