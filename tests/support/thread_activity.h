#pragma once
// What the threads of a process are doing, read from /proc: their names, how often each went to
// sleep and woke again (voluntary context switches) and how much CPU each used. For tests of idle
// programs: a thread that waits on events shows no wake-ups while nothing happens.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qyx::testing {

struct ThreadActivity {
  uint64_t wakeups = 0;  // voluntary context switches so far
  uint64_t cpu_ns = 0;   // time on a CPU so far
};

// The thread ids of process `pid` (in /proc order); empty when it is gone.
std::vector<pid_t> ThreadsOf(pid_t pid);
// The thread's name (/proc/<pid>/task/<tid>/comm, without the newline); nothing when it is gone.
std::optional<std::string> ThreadName(pid_t pid, pid_t tid);
// Nothing when the thread is gone.
std::optional<ThreadActivity> ActivityOf(pid_t pid, pid_t tid);

// The wake-ups and CPU time of one thread over `window` (the caller sleeps through it): nothing
// when the thread is gone before the end.
std::optional<ThreadActivity> ActivityDuring(pid_t pid, pid_t tid, std::chrono::milliseconds window);
// The same summed over the threads of process `pid` that live through the whole window.
ThreadActivity ProcessActivityDuring(pid_t pid, std::chrono::milliseconds window);

}  // namespace qyx::testing
