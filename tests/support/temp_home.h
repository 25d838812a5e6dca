#pragma once
// Private folders and environment for tests: a temporary folder removed at the end of its life,
// an environment override restored at the end of its scope, and a temporary home whose HOME and
// XDG folders point into such a folder.
#include <optional>
#include <string>
#include <vector>

namespace qyx::testing {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "qyx-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets (or, with nullopt, removes) an environment variable for the scope's life (TZ included:
// the time zone is read again on both ends).
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A temporary home: HOME, XDG_DATA_HOME (<home>/data) and XDG_CONFIG_HOME (<home>/config) point
// into a fresh folder for the object's life.
class TempHome {
 public:
  explicit TempHome(const std::string& prefix = "qyx-home");
  const std::string& path() const { return dir_.path(); }
  std::string DataHome() const { return path() + "/data"; }
  // $XDG_DATA_HOME/VESK/config.json of this home.
  std::string ConfigPath() const { return DataHome() + "/VESK/config.json"; }
  // "HOME=…", "XDG_DATA_HOME=…", "XDG_CONFIG_HOME=…", for a child's environment.
  std::vector<std::string> Environment() const;

 private:
  TempDir dir_;
  ScopedEnv home_, data_, config_;
};

// One temporary home for the whole test process, made before main runs (a library's load-time
// set-up may read config.json) and removed at exit.
const TempHome& ProcessHome();

// The whole file ("" when it cannot be read).
std::string ReadFile(const std::string& path);
// Replaces the file's content, making its folder first when needed.
void WriteFile(const std::string& path, const std::string& text);

}  // namespace qyx::testing
