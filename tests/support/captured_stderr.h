#pragma once
// Standard error pointed at a file of a private temporary folder for an object's life: for tests
// that read what a program writes there itself (the logger's own notices among them).
#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "qyx/logger.h"
#include "tests/support/temp_home.h"

namespace qyx::testing {

// Points standard error at a descriptor for the scope's life.
class StderrRedirect {
 public:
  explicit StderrRedirect(int fd) {
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
  }
  ~StderrRedirect() {
    qyx::log::Flush();  // lines handed over in the scope go where the scope sent them
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  StderrRedirect(const StderrRedirect&) = delete;
  StderrRedirect& operator=(const StderrRedirect&) = delete;

 private:
  int saved_;
};

// Standard error captured into a file of a private temporary folder.
class CapturedStderr {
 public:
  CapturedStderr() : path_(dir_.path() + "/stderr") {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    redirect_.emplace(fd_);
  }
  ~CapturedStderr() {
    redirect_.reset();
    ::close(fd_);
  }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  // What was written so far, every log line handed over before the call included.
  std::string Text() const {
    qyx::log::Flush();
    return ReadFile(path_);
  }

 private:
  TempDir dir_;
  std::string path_;
  int fd_;
  std::optional<StderrRedirect> redirect_;
};

}  // namespace qyx::testing
