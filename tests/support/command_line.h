#pragma once
// A program's command line run to its end with its standard output and error apart, in an
// environment with some entries replaced (no display, an unreachable one), and the checks of what
// it answered.
#include <chrono>
#include <string>
#include <vector>

namespace qyx::testing {

// `env` with each of `entries` ("NAME=value") in place of the entry of its name.
std::vector<std::string> Replaced(std::vector<std::string> env, const std::vector<std::string>& entries);

struct Outcome {
  int status = -1;  // -1: a signal or still running after the limit
  std::string out, err;
};

// Runs `argv` to its end (`limit` at most) with its standard output and error apart; the error
// passes through `err_file`.
Outcome RunApart(std::vector<std::string> argv, const std::vector<std::string>& env, const std::string& err_file,
                 std::chrono::milliseconds limit);

// A command line and its answer: the status, how standard output and error start ("" for the
// error: nothing at all). A failure for want of a display (status 1) says so in one line.
struct CommandLineCase {
  std::vector<std::string> args;
  const std::vector<std::string>* env;
  int status;
  std::string out_start, err_start;
};
void ExpectAnswer(const CommandLineCase& c, const Outcome& outcome);

}  // namespace qyx::testing
