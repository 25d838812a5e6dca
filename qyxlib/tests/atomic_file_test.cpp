/*
 * Tests atomic replacement of files against a real temporary folder. A table of cases takes
 * AtomicFile through creating, writing and committing or giving up, then compares the target's
 * content, its mode and the names left in the folder. The other tests cover a reader that has the
 * old file open and two failures with their messages. Each case and test has its own folder, so a
 * leftover temporary file shows up as an extra name.
 */
#include "qyx/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "qyx/write_all.h"
#include "test_util.h"

namespace qyx {
namespace {

using qyx::testing::ReadFile;
using qyx::testing::TempDir;
using qyx::testing::WriteFile;

// Sorted, because readdir promises no order. A folder that cannot be opened gives an empty list.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  while (const dirent* e = d ? ::readdir(d.get()) : nullptr) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Permission bits without the file type; 0 when stat fails, which no case expects.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// How a case fills the temporary file: through the open descriptor, by path after closing it, or
// through the descriptor without a commit.
enum class Write { kDescriptor, kByName, kNotCommitted };

struct Case {
  const char* what;
  AtomicFileOptions options;
  std::optional<std::string> before;  // the target's content before, if it exists
  Write write;
  std::string content;
  std::string after;  // the target's content after
  mode_t mode;        // the target's mode after
};

TEST(AtomicFile, ReplacesTheTargetWholeWithTheModeAskedAndLeavesNoTemporaryFile) {
  const std::vector<Case> cases = {
      {"new file, 0644", {}, std::nullopt, Write::kDescriptor, "new", "new", 0644},
      {"replaces, 0600", {0600, "", false}, "old", Write::kDescriptor, "new text", "new text", 0600},
      {"replaces with an empty file", {}, "old", Write::kDescriptor, "", "", 0644},
      {"hidden temporary name", {0600, ".target.", false}, "old", Write::kDescriptor, "x", "x", 0600},
      {"locked temporary file", {0644, "", true}, "old", Write::kDescriptor, "y", "y", 0644},
      {"written by its name", {0600, "", false}, "old", Write::kByName, "by name", "by name", 0600},
      {"given up: the target stays", {}, "old", Write::kNotCommitted, "lost", "old", 0640},
  };
  const mode_t umask = ::umask(0077);  // the mode asked for does not depend on the umask
  for (const Case& c : cases) {
    TempDir dir;
    const std::string target = dir.path() + "/target";
    if (c.before) {
      // The old file gets 0640, a mode no case asks for, so the result shows whether the mode came
      // from the options or was left alone.
      WriteFile(target, *c.before);
      ::chmod(target.c_str(), 0640);
    }
    {
      // The block ends the file's life before the checks below; in the case without a commit, that
      // is what must remove the temporary file.
      auto file = AtomicFile::Create(target, c.options);
      ASSERT_TRUE(file.ok()) << c.what << ": " << file.error();
      // rfind from position 0 tests for a prefix. The temporary file must lie in the target's own
      // folder, since a rename cannot cross file systems.
      EXPECT_EQ(file->temp_path().rfind(dir.path() + "/" + (c.options.temp_prefix.empty() ? "target." : c.options.temp_prefix), 0), 0u)
          << c.what << ": " << file->temp_path();
      if (c.options.lock_temp) {
        // A second open has its own flock ownership, so the lock conflicts even within one
        // process.
        const UniqueFd other(::open(file->temp_path().c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0) << c.what << ": the writer holds its file locked";
      }
      if (c.write == Write::kByName) {
        ASSERT_TRUE(file->CloseDescriptor().ok()) << c.what;
        EXPECT_EQ(file->fd(), -1) << c.what;
        WriteFile(file->temp_path(), c.content);
      } else {
        ASSERT_TRUE(WriteAll(file->fd(), c.content)) << c.what;
      }
      if (c.write != Write::kNotCommitted) {
        const Status committed = file->Commit();
        EXPECT_TRUE(committed.ok()) << c.what << ": " << committed.error();
      }
    }
    EXPECT_EQ(ReadFile(target), c.after) << c.what;
    EXPECT_EQ(ModeOf(target), c.mode) << c.what;
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"target"}) << c.what;
  }
  ::umask(umask);
}

TEST(AtomicFile, AReaderOfTheOldFileKeepsTheOldContent) {
  TempDir dir;
  const std::string target = dir.path() + "/target";
  WriteFile(target, "old");
  // Opened before the replacement: a rename moves the name to the new file, while this descriptor
  // stays with the old one.
  const UniqueFd reader(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(WriteFileAtomically(target, "new").ok());
  char text[8] = {};
  // The zeroed buffer is longer than the three bytes read, so the text ends in a null byte.
  ASSERT_EQ(::read(reader.get(), text, sizeof text), 3);
  EXPECT_EQ(std::string(text), "old");
  EXPECT_EQ(ReadFile(target), "new");
}

TEST(AtomicFile, FailuresSayWhatFailedAndLeaveNoTemporaryFile) {
  TempDir dir;
  // No folder: nothing is made.
  const auto missing = WriteFileAtomically(dir.path() + "/none/target", "x");
  EXPECT_EQ(missing.error(), "create temporary file for " + dir.path() + "/none/target: No such file or directory");
  // A folder in the target's place: the rename fails, the temporary file goes.
  ASSERT_EQ(::mkdir((dir.path() + "/target").c_str(), 0700), 0);
  const auto folder = WriteFileAtomically(dir.path() + "/target", "x");
  // Only the start is compared, as the rest of the temporary name is not known to the test.
  EXPECT_EQ(folder.error().rfind("rename " + dir.path() + "/target.", 0), 0u) << folder.error();
  EXPECT_NE(folder.error().find("Is a directory"), std::string::npos) << folder.error();
  // The name left is the folder itself; neither failed write added another.
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"target"});
}

}  // namespace
}  // namespace qyx
