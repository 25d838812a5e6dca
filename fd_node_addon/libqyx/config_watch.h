#pragma once
// Watches the folder of config.json with inotify and reports every write or replacement of the
// file on a task of its own. Watching the folder keeps the watch alive when the file is replaced
// by rename, removed or created again.
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "qyx/result.h"

namespace libqyx {

class ConfigWatch {
 public:
  using OnChange = std::function<void(const std::string& path)>;

  ConfigWatch() = default;
  ~ConfigWatch();
  ConfigWatch(const ConfigWatch&) = delete;
  ConfigWatch& operator=(const ConfigWatch&) = delete;

  // Returns once the watch is in place; on_change runs on the watch task.
  qyx::Status Start(const std::string& file_path, OnChange on_change);
  // Ends the task and waits for it; safe to call more than once.
  void Stop();

 private:
  void Run(std::string folder, std::string name, std::string file_path, OnChange on_change);

  std::mutex mutex_;  // guards the fds and the thread handle
  int inotify_fd_ = -1;
  int stop_fd_ = -1;
  std::thread task_;
};

}  // namespace libqyx
