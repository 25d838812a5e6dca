/*
 * Keeps a FIFO at a path for the object's lifetime and runs a possibly blocking reader against it.
 * Past the limit the write end is opened and closed again and again, as one call may open the FIFO
 * several times, until the thread can be joined.
 */
#include "tests/support/fifo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

namespace qyx::testing {

Fifo::Fifo(std::string path) : path_(std::move(path)) {
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), error);
  // mkfifo fails on an existing path, so a leftover must go first.
  std::filesystem::remove(path_, error);
  ok_ = ::mkfifo(path_.c_str(), 0600) == 0;
}

Fifo::~Fifo() {
  if (ok_) ::unlink(path_.c_str());
}

void Fifo::ReleaseReaders() const {
  // Without a reader a non-blocking open for writing fails (ENXIO) and nothing happens.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

bool ReturnsWithin(const Fifo& fifo, const std::function<void()>& call, std::chrono::milliseconds limit) {
  std::promise<void> finished;
  std::future<void> done = finished.get_future();
  std::thread caller([&] {
    call();
    finished.set_value();
  });
  // Taken before any release, so a reader that had to be freed still gives false.
  const bool inTime = done.wait_for(limit) == std::future_status::ready;
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) fifo.ReleaseReaders();
  caller.join();
  return inTime;
}

}  // namespace qyx::testing
