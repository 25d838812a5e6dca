#pragma once
// The one guard for every place where C++ meets C or JavaScript: exported C functions, Node-API
// callbacks, D-Bus and udev callbacks. No exception crosses it; a caught one is reported once
// (to the process's guard reporter) and the fallback is answered instead.
//
//   int Export(...) { return qyx::Guarded("Export", [&] { return Work(...); }, -1); }
//   qyx::Guarded("udev added", [&] { added(iface); });
//
// The fallback is either a value of the guarded function's result type or a function without
// arguments that gives one (run only when the guarded function threw; it is guarded too).
// Header-only, so that layers below the support library (platform/notify, platform/hotplug) use
// the same guard without linking it.
#include <atomic>
#include <cstdio>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

namespace qyx {

// Receives one line per caught exception: where it was caught and what it said.
using GuardReporter = void (*)(const char* where, const char* what) noexcept;

namespace guard_internal {

inline void ReportToStandardError(const char* where, const char* what) noexcept {
  std::fprintf(stderr, "%s failed: %s\n", where, what);
  std::fflush(stderr);
}

// One reporter per shared object: hidden, so a library loaded into a host never redirects the
// host's reports (or the other way round).
__attribute__((visibility("hidden"))) inline std::atomic<GuardReporter>& Reporter() noexcept {
  static std::atomic<GuardReporter> reporter{&ReportToStandardError};
  return reporter;
}

inline void Report(const char* where, const char* what) noexcept {
  GuardReporter reporter = Reporter().load();
  if (reporter != nullptr) reporter(where != nullptr ? where : "?", what != nullptr ? what : "?");
}

// Reports the exception being handled; called only inside a catch block.
inline void ReportCurrent(const char* where) noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    Report(where, e.what());
  } catch (...) {
    Report(where, "unknown exception");
  }
}

}  // namespace guard_internal

// Sends the lines of every later caught exception to `reporter` (a program's logger); nullptr
// silences them. Returns the previous reporter. Until set, lines go to standard error.
inline GuardReporter SetGuardReporter(GuardReporter reporter) noexcept {
  return guard_internal::Reporter().exchange(reporter);
}

// Runs fn() and answers its result, or the fallback when it throws.
template <class Fn, class Fallback>
auto Guarded(const char* where, Fn&& fn, Fallback&& fallback) noexcept -> std::invoke_result_t<Fn&> {
  using Result = std::invoke_result_t<Fn&>;
  try {
    return fn();
  } catch (...) {
    guard_internal::ReportCurrent(where);
  }
  if constexpr (std::is_invocable_v<Fallback&>) {
    try {
      return static_cast<Result>(fallback());
    } catch (...) {
      guard_internal::ReportCurrent(where);
    }
    if constexpr (std::is_void_v<Result>) {
      return;
    } else {
      // A fallback that throws itself leaves only the plain value of the result type.
      return Result{};
    }
  } else {
    return static_cast<Result>(std::forward<Fallback>(fallback));
  }
}

// For functions without a result: runs fn() and swallows (and reports) what it throws.
template <class Fn>
void Guarded(const char* where, Fn&& fn) noexcept {
  try {
    fn();
  } catch (...) {
    guard_internal::ReportCurrent(where);
  }
}

}  // namespace qyx
