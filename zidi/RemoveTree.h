#pragma once
// Removing one entry of the user's data and everything below it without ever following a symbolic
// link. The walk works on folder descriptors (openat with O_NOFOLLOW | O_DIRECTORY, unlinkat), so a
// link is removed as a link wherever it is, and a folder swapped for a link between the look and
// the open is refused. It stays on the file system of the folder that holds the entry (a folder
// that is a mount point, the entry itself or one below it, bind mounts included, is left alone), removes only entries owned by `owner` (another owner's entry is left,
// with everything below it), and goes at most `maxDepth` folders deep. The folders being walked
// are kept on the heap, never on the call stack, so a deep tree cannot overflow the stack; each
// holds one descriptor while it is walked.
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace zidi {

struct RemovalLimits {
  std::size_t maxDepth = 128;   // folders open at once, the entry's own included
  std::size_t maxNotes = 100;   // "left" lines kept in a report; the rest only counted
};

// What one removal did.
struct RemovalReport {
  std::size_t removed = 0;         // entries removed, folders included
  std::size_t leftCount = 0;       // entries left in place (their folders not counted again)
  std::vector<std::string> left;   // "<path>: <reason>", at most RemovalLimits::maxNotes
  bool gone = false;               // the entry itself is gone (or was never there)
};

// Removes `name` in the open folder `folder` and, when it is a folder, everything below it that may
// be removed. `shownPath` names the entry in report lines. A missing entry is no error.
// With `onlyIfEmpty`, a folder is removed only when it is empty and nothing below it is touched.
RemovalReport removeTree(int folder, const std::string& name, const std::string& shownPath, uid_t owner,
                         bool onlyIfEmpty = false, const RemovalLimits& limits = {});

}  // namespace zidi
