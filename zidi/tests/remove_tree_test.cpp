// Removing one entry without following links, on its own file system, only what the user owns,
// to a bounded depth: a table of hostile trees.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "zidi/RemoveTree.h"
#include "tests/support/temp_home.h"

namespace zidi {
namespace {

namespace fs = std::filesystem;
using qyx::testing::TempDir;
using qyx::testing::WriteFile;

// lstat looks at the entry itself, so a link counts as existing even when its target is missing;
// stat would report a dangling link as gone.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A chain of `depth` folders named "d" below `top`, a file in the last one.
void makeChain(const std::string& top, int depth) {
  // `top` counts as the first folder: depth 8 gives "t" and seven "d" below it, depth 9 gives
  // eight, the path that the row below the bound expects. Going down by descriptors keeps every
  // name short, while a full path 3000 folders deep would take about 6000 bytes, more than Linux's
  // PATH_MAX of 4096.
  ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 1; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    // The parent is closed before moving on, so the number of open descriptors does not grow with
    // the depth.
    fd = next;
  }
  const int file = ::openat(fd, "leaf", O_CREAT | O_WRONLY, 0644);
  ::close(file);
  ::close(fd);
}

struct Fixture {
  std::string root;     // holds the target "t"
  std::string outside;  // beside it, never to be touched
};

// One row of the table: `make` builds the target, the removal runs with `onlyIfEmpty` and
// `limits`, and the remaining fields state what the disk and the report must show afterwards. An
// empty `limits` takes the defaults of RemovalLimits.
struct Case {
  const char* name;
  std::function<void(const Fixture&)> make;
  bool onlyIfEmpty;
  RemovalLimits limits;
  bool gone;                            // the target itself is gone
  std::vector<std::string> kept;        // relative to the fixture's root, must still exist
  std::vector<std::string> removed;     // relative to the fixture's root, must be gone
  const char* note;                     // a "left" line holds this ("" when nothing is left)
};

void makeOutside(const Fixture& f) {
  WriteFile(f.outside + "/keep.txt", "keep");
  WriteFile(f.outside + "/sub/keep.txt", "keep");
}

const Case kCases[] = {
    {"link at the target loses only the link",
     [](const Fixture& f) { ASSERT_EQ(::symlink(f.outside.c_str(), (f.root + "/t").c_str()), 0); },
     false, {}, true, {"outside/keep.txt", "outside/sub/keep.txt"}, {"t"}, ""},
    {"links inside are removed as links",
     [](const Fixture& f) {
       WriteFile(f.root + "/t/a/file", "x");
       // If the removal followed this link, the files listed as kept under "outside" would be
       // deleted. The next two cover a link to a file and one whose target does not exist.
       ASSERT_EQ(::symlink(f.outside.c_str(), (f.root + "/t/a/to-folder").c_str()), 0);
       ASSERT_EQ(::symlink((f.outside + "/keep.txt").c_str(), (f.root + "/t/to-file").c_str()), 0);
       ASSERT_EQ(::symlink("/nonexistent/x", (f.root + "/t/dangling").c_str()), 0);
     },
     false, {}, true, {"outside/keep.txt", "outside/sub/keep.txt"}, {"t"}, ""},
    {"a FIFO is removed without being opened",
     [](const Fixture& f) {
       WriteFile(f.root + "/t/file", "x");
       // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
       // removal that opened it that way would hang the test.
       ASSERT_EQ(::mkfifo((f.root + "/t/fifo").c_str(), 0644), 0);
     },
     false, {}, true, {}, {"t"}, ""},
    {"a file target", [](const Fixture& f) { WriteFile(f.root + "/t", "x"); }, false, {}, true, {}, {"t"}, ""},
    {"a missing target", [](const Fixture&) {}, false, {}, true, {"outside/keep.txt"}, {}, ""},
    {"names with spaces, quotes, dollars and newlines",
     [](const Fixture& f) { WriteFile(f.root + "/t/a 'b' \"c\" $HOME\n/$(x)", "x"); },
     false, {}, true, {}, {"t"}, ""},
    {"a tree exactly as deep as the bound is removed",
     [](const Fixture& f) { makeChain(f.root + "/t", 8); }, false, {.maxDepth = 8}, true, {}, {"t"}, ""},
    {"below the bound is left",
     [](const Fixture& f) { makeChain(f.root + "/t", 9); }, false, {.maxDepth = 8}, false,
     {"t/d/d/d/d/d/d/d/d/leaf"}, {}, "/t/d/d/d/d/d/d/d/d: deeper than 8 folders"},
    {"a tree thousands of folders deep goes without recursion",
     [](const Fixture& f) { makeChain(f.root + "/t", 3000); }, false, {.maxDepth = 4000}, true, {}, {"t"}, ""},
    {"an empty folder goes when only empty ones may",
     [](const Fixture& f) { ASSERT_EQ(::mkdir((f.root + "/t").c_str(), 0755), 0); }, true, {}, true, {}, {"t"}, ""},
    {"a folder with something in it stays when only empty ones may",
     [](const Fixture& f) { WriteFile(f.root + "/t/other.conf", "x"); }, true, {}, false, {"t/other.conf"}, {},
     "/t: not empty"},
    {"a link named like the folder is not a folder",
     [](const Fixture& f) { ASSERT_EQ(::symlink(f.outside.c_str(), (f.root + "/t").c_str()), 0); }, true, {},
     false, {"t", "outside/keep.txt"}, {}, "/t: not a folder"},
};

TEST(RemoveTree, HostileTrees) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir("zidi-remove");
    Fixture fixture{dir.path() + "/root", dir.path() + "/root/outside"};
    // Has to run before `make`: it also creates the root folder, as a parent of the files it
    // writes, and the rows that call symlink or mkdir directly need that folder.
    makeOutside(fixture);
    c.make(fixture);
    // A failed ASSERT inside `make` leaves only that function, so it is picked up here, before a
    // removal runs on a half-built tree.
    if (::testing::Test::HasFatalFailure()) return;
    const int folder = ::open(fixture.root.c_str(), O_RDONLY | O_DIRECTORY);
    // The open folder and the name "t" locate the target; the full path is there for the notes,
    // which must start with the fixture's root.
    const RemovalReport report =
        removeTree(folder, "t", fixture.root + "/t", ::geteuid(), c.onlyIfEmpty, c.limits);
    ::close(folder);
    EXPECT_EQ(report.gone, c.gone);
    // The report has to agree with the disk. A target that was missing from the start counts as
    // gone too.
    EXPECT_EQ(exists(fixture.root + "/t"), !c.gone);
    for (const std::string& path : c.kept) EXPECT_TRUE(exists(fixture.root + "/" + path)) << path;
    for (const std::string& path : c.removed) EXPECT_FALSE(exists(fixture.root + "/" + path)) << path;
    if (*c.note) {
      // An ASSERT, since the next checks index the first note and must not run on an empty list.
      ASSERT_EQ(report.left.size(), 1u);
      EXPECT_NE(report.left[0].find(c.note), std::string::npos) << report.left[0];
      EXPECT_EQ(report.left[0].rfind(fixture.root, 0), 0u) << report.left[0];
    } else {
      EXPECT_TRUE(report.left.empty()) << report.left.front();
    }
    // The test's own clean-up cannot walk a tree deeper than PATH_MAX: take it down the same way.
    const int again = ::open(fixture.root.c_str(), O_RDONLY | O_DIRECTORY);
    // The bound of 4000 lies above the deepest row, 3000, so this pass also takes what a row's own
    // limits left behind.
    removeTree(again, "t", "t", ::geteuid(), false, {.maxDepth = 4000});
    ::close(again);
  }
}

TEST(RemoveTree, LeavesEntriesOfOtherOwners) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  TempDir dir("zidi-remove");
  const std::string t = dir.path() + "/t";
  WriteFile(t + "/mine.txt", "x");
  WriteFile(t + "/theirs.txt", "x");
  WriteFile(t + "/their-folder/mine-inside.txt", "x");
  WriteFile(t + "/mine/theirs-deeper.txt", "x");
  WriteFile(t + "/mine/also-mine.txt", "x");
  const uid_t other = 65534;
  ASSERT_EQ(::lchown((t + "/theirs.txt").c_str(), other, other), 0);
  ASSERT_EQ(::lchown((t + "/their-folder").c_str(), other, other), 0);
  ASSERT_EQ(::lchown((t + "/mine/theirs-deeper.txt").c_str(), other, other), 0);

  const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  const RemovalReport report = removeTree(folder, "t", t, ::geteuid());
  ::close(folder);

  EXPECT_FALSE(report.gone);
  EXPECT_FALSE(exists(t + "/mine.txt"));
  EXPECT_FALSE(exists(t + "/mine/also-mine.txt"));
  EXPECT_TRUE(exists(t + "/theirs.txt"));
  // Nothing below a folder of another owner is touched, even what this user owns there.
  EXPECT_TRUE(exists(t + "/their-folder/mine-inside.txt"));
  EXPECT_TRUE(exists(t + "/mine/theirs-deeper.txt"));
  // Only the three foreign entries count. "t" and "mine" stay as well, because they still hold
  // something, but add no note of their own.
  EXPECT_EQ(report.leftCount, 3u);
  std::vector<std::string> left = report.left;
  // The order in which a folder lists its entries is not fixed, so the notes are sorted first; '-'
  // comes before 's', which puts "their-folder" ahead of "theirs.txt".
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{t + "/mine/theirs-deeper.txt: not owned by this user",
                                            t + "/their-folder: not owned by this user",
                                            t + "/theirs.txt: not owned by this user"}));

  // A target of another owner is left whole.
  const int again = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  // Now the permitted owner is `other`, while "t" belongs to the user running the test. The
  // refusal at the top covers the whole tree: even theirs.txt, which `other` owns, stays, and a
  // single note stands for everything.
  const RemovalReport foreign = removeTree(again, "t", t, other);
  ::close(again);
  EXPECT_FALSE(foreign.gone);
  EXPECT_EQ(foreign.left, std::vector<std::string>{t + ": not owned by this user"});
  EXPECT_TRUE(exists(t + "/theirs.txt"));
}

TEST(RemoveTree, NotesAreBoundedButCounted) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  TempDir dir("zidi-remove");
  const std::string t = dir.path() + "/t";
  for (int i = 0; i < 30; ++i) {
    WriteFile(t + "/f" + std::to_string(i), "x");
    ASSERT_EQ(::lchown((t + "/f" + std::to_string(i)).c_str(), 65534, 65534), 0);
  }
  const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  // `maxNotes` caps the stored lines but not the count: 30 foreign files give 10 notes and a
  // `leftCount` of 30.
  const RemovalReport report = removeTree(folder, "t", t, ::geteuid(), false, {.maxNotes = 10});
  ::close(folder);
  EXPECT_EQ(report.left.size(), 10u);
  EXPECT_EQ(report.leftCount, 30u);
}

}  // namespace
}  // namespace zidi
