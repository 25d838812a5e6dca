#include "qyx/file_read.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "test_util.h"
#include "tests/support/fifo.h"

namespace qyx {
namespace {

using qyx::testing::TempDir;
using qyx::testing::WriteFile;

struct Case {
  const char* what;
  std::function<std::string(const std::string& dir)> make;  // the path to read
  std::size_t bound;
  Oversize oversize;
  std::optional<std::string> text;  // the content read, or none
  std::string error;                // the error text when nothing is read
};

// The content read, or the error text when nothing is read.
void ExpectRead(const Result<std::string>& read, const std::optional<std::string>& text, const std::string& error) {
  if (text) {
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, *text);
  } else {
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), error);
  }
}

std::string Regular(const std::string& dir, const std::string& content) {
  WriteFile(dir + "/file", content);
  return dir + "/file";
}

TEST(ReadRegularFile, ReadsOnlyRegularFilesWithinTheBound) {
  const std::vector<Case> cases = {
      {"small file", [](const std::string& d) { return Regular(d, "abc"); }, 10, Oversize::kRefuse, "abc", ""},
      {"empty file", [](const std::string& d) { return Regular(d, ""); }, 10, Oversize::kRefuse, "", ""},
      {"exactly the bound", [](const std::string& d) { return Regular(d, "0123456789"); }, 10, Oversize::kRefuse,
       "0123456789", ""},
      {"one byte over, refused", [](const std::string& d) { return Regular(d, "0123456789x"); }, 10,
       Oversize::kRefuse, std::nullopt, "larger than 10 bytes"},
      {"one byte over, cut", [](const std::string& d) { return Regular(d, "0123456789x"); }, 10, Oversize::kCut,
       "0123456789", ""},
      {"much larger, cut", [](const std::string& d) { return Regular(d, std::string(3 << 20, 'x')); }, 1 << 20,
       Oversize::kCut, std::string(1 << 20, 'x'), ""},
      {"bound zero", [](const std::string& d) { return Regular(d, "a"); }, 0, Oversize::kRefuse, std::nullopt,
       "larger than 0 bytes"},
      {"missing", [](const std::string& d) { return d + "/missing"; }, 10, Oversize::kRefuse, std::nullopt,
       "No such file or directory"},
      {"folder", [](const std::string& d) { return d; }, 10, Oversize::kRefuse, std::nullopt, "not a regular file"},
      {"character device", [](const std::string&) { return std::string("/dev/null"); }, 10, Oversize::kRefuse,
       std::nullopt, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto read = ReadRegularFile(c.make(dir.path()), c.bound, c.oversize);
    ExpectRead(read, c.text, c.error);
  }
}

// Files of /proc report a size of 0 and are read to their end all the same.
TEST(ReadRegularFile, ReadsProcFilesThatReportNoSize) {
  auto read = ReadRegularFile("/proc/self/status", 1 << 20);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->rfind("Name:", 0), 0u) << *read;
}

TEST(ReadRegularFile, FifoIsRefusedWithoutWaitingForAWriter) {
  TempDir dir;
  qyx::testing::Fifo fifo(dir.path() + "/fifo");
  ASSERT_TRUE(fifo.ok());
  std::optional<Result<std::string>> read;
  EXPECT_TRUE(qyx::testing::ReturnsWithin(fifo, [&] { read = ReadRegularFile(fifo.path(), 10); }));
  ASSERT_TRUE(read.has_value());
  ASSERT_FALSE(read->ok());
  EXPECT_EQ(read->error(), "not a regular file");
}

// A record only its owner writes: a link in its place or a file of another owner is not read.
TEST(ReadOwnRegularFile, ReadsOnlyTheOwnersFileItself) {
  struct OwnCase {
    const char* what;
    std::function<std::string(const std::string& dir)> make;
    uid_t owner;
    std::optional<std::string> text;
    std::string error;
  };
  const uid_t self = ::getuid();
  const std::vector<OwnCase> cases = {
      {"own file", [](const std::string& d) { return Regular(d, "12 34"); }, self, "12 34", ""},
      {"another owner's", [](const std::string& d) { return Regular(d, "12 34"); }, self + 1, std::nullopt,
       "owned by another user"},
      {"a link to an own file",
       [](const std::string& d) {
         Regular(d, "12 34");
         ::symlink((d + "/file").c_str(), (d + "/link").c_str());
         return d + "/link";
       },
       self, std::nullopt, "Too many levels of symbolic links"},
      {"larger than the bound", [](const std::string& d) { return Regular(d, "0123456789x"); }, self, std::nullopt,
       "larger than 10 bytes"},
      {"folder", [](const std::string& d) { return d; }, self, std::nullopt, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto read = ReadOwnRegularFile(c.make(dir.path()), 10, c.owner);
    ExpectRead(read, c.text, c.error);
  }
}

}  // namespace
}  // namespace qyx
