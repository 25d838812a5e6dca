#include "zidi/RemoveTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

namespace zidi {
namespace {

struct Entry {
  mode_t mode = 0;
  uid_t uid = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  bool mountRoot = false;
};

// The entry itself, never what a link points to; nothing (and errno in `error`) when it cannot be
// looked at.
std::optional<Entry> lookAt(int folder, const char* name, int& error) {
  struct statx sx {};
  if (::statx(folder, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_UID | STATX_INO, &sx) != 0) {
    error = errno;
    return std::nullopt;
  }
  Entry entry;
  entry.mode = sx.stx_mode;
  entry.uid = sx.stx_uid;
  entry.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  entry.ino = sx.stx_ino;
  // A bind mount of the same file system shares the device number; the kernel marks its root.
  entry.mountRoot = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  return entry;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// A folder being walked: its open stream and its name in the folder above.
struct Frame {
  std::unique_ptr<DIR, DirCloser> dir;
  std::string name;
  bool keptSomething = false;  // something below it was left, so it cannot go
};

class Walk {
 public:
  Walk(RemovalReport& report, const std::string& shownPath, uid_t owner, const RemovalLimits& limits)
      : report_(report), shownPath_(shownPath), owner_(owner), limits_(limits) {}

  void run(int folder, const std::string& name, bool onlyIfEmpty) {
    int error = 0;
    std::optional<Entry> top = lookAt(folder, name.c_str(), error);
    if (!top) {
      if (error == ENOENT) {
        report_.gone = true;
      } else {
        leave(shownPath_, std::strerror(error));
      }
      return;
    }
    if (top->uid != owner_) return leave(shownPath_, "not owned by this user");
    if (onlyIfEmpty) {
      if (!S_ISDIR(top->mode)) return leave(shownPath_, "not a folder");
      if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0) return removedTop();
      if (errno == ENOTEMPTY || errno == EEXIST) return leave(shownPath_, "not empty");
      return leave(shownPath_, std::strerror(errno));
    }
    if (!S_ISDIR(top->mode)) {
      // A file, a link (only the link goes), a FIFO or a socket: never opened.
      if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) return removedTop();
      return leave(shownPath_, std::strerror(errno));
    }
    // The entry itself must be on its folder's file system too: a mount there is not the user's data.
    struct stat parent {};
    if (top->mountRoot || ::fstat(folder, &parent) != 0 || parent.st_dev != top->dev) {
      return leave(shownPath_, "on another file system");
    }
    device_ = top->dev;
    if (!enter(folder, name, *top, shownPath_)) return;
    walk(folder);
  }

 private:
  void removedTop() {
    ++report_.removed;
    report_.gone = true;
  }

  void leave(const std::string& path, const std::string& reason) {
    ++report_.leftCount;
    if (report_.left.size() < limits_.maxNotes) report_.left.push_back(path + ": " + reason);
  }

  // The path of `name` in the folder on top of the stack.
  std::string pathOf(const std::string& name) const {
    if (stack_.empty()) return shownPath_;
    return currentPath() + "/" + name;
  }

  // The path of the folder on top of the stack.
  std::string currentPath() const {
    std::string path = shownPath_;
    for (std::size_t i = 1; i < stack_.size(); ++i) path += "/" + stack_[i].name;
    return path;
  }

  // Opens the folder `name` of `parent` and pushes it; false (noted) when it cannot be walked.
  bool enter(int parent, const std::string& name, const Entry& expected, const std::string& path) {
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      leave(path, std::strerror(errno));
      return false;
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || opened.st_dev != expected.dev || opened.st_ino != expected.ino) {
      ::close(fd);
      leave(path, "changed while it was being removed");
      return false;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      leave(path, std::strerror(errno));
      ::close(fd);
      return false;
    }
    stack_.push_back(Frame{std::unique_ptr<DIR, DirCloser>(dir), name, false});
    return true;
  }

  void keep() { stack_.back().keptSomething = true; }

  void walk(int topParent) {
    while (!stack_.empty()) {
      errno = 0;
      dirent* entry = ::readdir(stack_.back().dir.get());
      if (!entry) {
        if (errno != 0) {
          leave(currentPath(), std::string("cannot be read: ") + std::strerror(errno));
          keep();
        }
        finishFolder(topParent);
        continue;
      }
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      visit(name);
    }
  }

  void visit(const std::string& name) {
    const int folder = ::dirfd(stack_.back().dir.get());
    int error = 0;
    std::optional<Entry> child = lookAt(folder, name.c_str(), error);
    if (!child) {
      if (error == ENOENT) return;
      leave(pathOf(name), std::strerror(error));
      return keep();
    }
    if (child->uid != owner_) {
      leave(pathOf(name), "not owned by this user");
      return keep();
    }
    if (!S_ISDIR(child->mode)) {
      if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) {
        ++report_.removed;
        return;
      }
      leave(pathOf(name), std::strerror(errno));
      return keep();
    }
    if (child->dev != device_ || child->mountRoot) {
      leave(pathOf(name), "on another file system");
      return keep();
    }
    if (stack_.size() >= limits_.maxDepth) {
      leave(pathOf(name), "deeper than " + std::to_string(limits_.maxDepth) + " folders");
      return keep();
    }
    if (!enter(folder, name, *child, pathOf(name))) keep();
  }

  // The folder on top has been read to its end: close it and remove it from its parent.
  void finishFolder(int topParent) {
    Frame done = std::move(stack_.back());
    stack_.pop_back();
    done.dir.reset();
    const int parent = stack_.empty() ? topParent : ::dirfd(stack_.back().dir.get());
    if (!done.keptSomething) {
      if (::unlinkat(parent, done.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) {
        ++report_.removed;
        if (stack_.empty()) report_.gone = true;
        return;
      }
      leave(pathOf(done.name), std::strerror(errno));
    }
    if (!stack_.empty()) keep();
  }

  RemovalReport& report_;
  const std::string& shownPath_;
  const uid_t owner_;
  const RemovalLimits& limits_;
  dev_t device_ = 0;
  std::vector<Frame> stack_;
};

}  // namespace

RemovalReport removeTree(int folder, const std::string& name, const std::string& shownPath, uid_t owner,
                         bool onlyIfEmpty, const RemovalLimits& limits) {
  RemovalReport report;
  Walk(report, shownPath, owner, limits).run(folder, name, onlyIfEmpty);
  return report;
}

}  // namespace zidi
