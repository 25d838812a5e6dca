/*
 * Reads running totals for each thread from /proc and turns two readings into a difference.
 * ThreadsOf lists the ids, ActivityOf takes one reading, and the two window functions sleep
 * between a first and a second one. A thread may end between any two steps, so a failed read gives
 * an empty result that callers have to check.
 */
#include "tests/support/thread_activity.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace qyx::testing {
namespace {

std::string TaskPath(pid_t pid, pid_t tid, const char* file) {
  return "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/" + file;
}

}  // namespace

std::vector<pid_t> ThreadsOf(pid_t pid) {
  std::vector<pid_t> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    // atoi gives 0 for "." and "..", which drops them, since thread ids are positive.
    const int tid = std::atoi(e->d_name);
    if (tid > 0) out.push_back(tid);
  }
  ::closedir(d);
  return out;
}

std::optional<std::string> ThreadName(pid_t pid, pid_t tid) {
  std::ifstream in(TaskPath(pid, tid, "comm"));
  std::string name;
  if (!in || !std::getline(in, name)) return std::nullopt;
  return name;
}

std::optional<ThreadActivity> ActivityOf(pid_t pid, pid_t tid) {
  ThreadActivity activity;
  std::ifstream status(TaskPath(pid, tid, "status"));
  bool found = false;
  for (std::string line; std::getline(status, line);) {
    const std::string key = "voluntary_ctxt_switches:";
    // Matching at the start of the line matters: the nonvoluntary_ctxt_switches line contains the
    // same key further in.
    if (line.rfind(key, 0) == 0) {
      activity.wakeups = std::strtoull(line.c_str() + key.size(), nullptr, 10);
      found = true;
    }
  }
  // schedstat: time on a CPU (ns), time waiting to run, time slices.
  std::ifstream schedstat(TaskPath(pid, tid, "schedstat"));
  if (!found || !(schedstat >> activity.cpu_ns)) return std::nullopt;
  return activity;
}

std::optional<ThreadActivity> ActivityDuring(pid_t pid, pid_t tid, std::chrono::milliseconds window) {
  const auto before = ActivityOf(pid, tid);
  if (!before) return std::nullopt;
  std::this_thread::sleep_for(window);
  const auto after = ActivityOf(pid, tid);
  if (!after) return std::nullopt;
  // Both values are totals since the thread began, so 120 wake-ups before and 125 after give 5 for
  // the window.
  return ThreadActivity{after->wakeups - before->wakeups, after->cpu_ns - before->cpu_ns};
}

ThreadActivity ProcessActivityDuring(pid_t pid, std::chrono::milliseconds window) {
  std::vector<std::pair<pid_t, ThreadActivity>> start;
  for (pid_t tid : ThreadsOf(pid)) {
    if (auto a = ActivityOf(pid, tid)) start.emplace_back(tid, *a);
  }
  std::this_thread::sleep_for(window);
  ThreadActivity sum;
  // Only ids from the first reading are looked up: a thread born during the window has no starting
  // value to subtract.
  for (const auto& [tid, before] : start) {
    if (auto after = ActivityOf(pid, tid)) {
      sum.wakeups += after->wakeups - before.wakeups;
      sum.cpu_ns += after->cpu_ns - before.cpu_ns;
    }
  }
  return sum;
}

}  // namespace qyx::testing
