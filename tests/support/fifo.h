#pragma once
// A FIFO in a file's place, for tests of readers that must never wait on one. A reader that opens
// it blocking waits for a writer for ever; ReturnsWithin frees such a reader after its limit, so
// that the test fails instead of hanging.
#include <chrono>
#include <functional>
#include <string>

namespace qyx::testing {

class Fifo {
 public:
  // Makes the FIFO (0600) at path, its folder first when needed; ok() tells whether it worked.
  explicit Fifo(std::string path);
  ~Fifo();
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }
  // Opens the write end and closes it again: a reader waiting in open or read returns (at the end
  // of the data). Does nothing while no reader has it open.
  void ReleaseReaders() const;

 private:
  std::string path_;
  bool ok_ = false;
};

// Runs call on a thread of its own. True when it returns within limit; otherwise the FIFO's
// readers are released until it returns, and false.
bool ReturnsWithin(const Fifo& fifo, const std::function<void()>& call,
                   std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace qyx::testing
