/*
 * Runs a program through a shell that sends its standard error to a file, then checks the
 * collected status and texts against an expected case.
 */
#include "tests/support/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/process.h"
#include "tests/support/temp_home.h"

namespace qyx::testing {

std::vector<std::string> Replaced(std::vector<std::string> env, const std::vector<std::string>& entries) {
  const auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (const auto& entry : entries) {
    // Drops every entry of that name, duplicates included; if `entries` repeats a name, its last
    // value wins.
    std::erase_if(env, [&](const std::string& e) { return nameOf(e) == nameOf(entry); });
    env.push_back(entry);
  }
  return env;
}

Outcome RunApart(std::vector<std::string> argv, const std::vector<std::string>& env, const std::string& err_file,
                 std::chrono::milliseconds limit) {
  // The program becomes `$0` and its arguments `"$@"`, so none needs quoting; `exec` makes the
  // exit status the program's own.
  argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$RUN_ERR\""});
  auto run = RunProcess(argv, Replaced(env, {"RUN_ERR=" + err_file}), false, limit);
  return {run.exit_code, run.out, ReadFile(err_file)};
}

void ExpectAnswer(const CommandLineCase& c, const Outcome& outcome) {
  EXPECT_EQ(outcome.status, c.status) << outcome.err;
  // Searching back from position 0 can match only there, so this tests a prefix; an empty
  // `out_start` accepts any output.
  EXPECT_EQ(outcome.out.rfind(c.out_start, 0), 0u) << outcome.out;
  if (c.err_start.empty()) {
    EXPECT_EQ(outcome.err, "");
  } else {
    EXPECT_EQ(outcome.err.rfind(c.err_start, 0), 0u) << outcome.err;
  }
  if (c.status == 1) {
    // Counts newlines, so the message must end with one.
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
  }
}

}  // namespace qyx::testing
