#pragma once
// Runs a program with an argument vector and an environment, capturing its output.
#include <string>
#include <vector>

namespace vesk::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when it did not exit normally
  std::string out;
};

// With merge_stderr, standard error goes into `out` as well.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         bool merge_stderr = false);

// A program running in the background for the life of this object; SIGTERM, then SIGKILL after
// a grace period, and always reaped.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  bool running() const { return pid_ > 0; }

 private:
  int pid_ = -1;
};

}  // namespace vesk::testing
