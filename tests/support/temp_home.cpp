/*
 * Creates throwaway folders and environment settings and undoes them on destruction. TempHome
 * relies on member order: its folder is made first because the three overrides need the path, and
 * it goes last, after the variables are restored. The environment belongs to the whole process, so
 * nested overrides must end in reverse order.
 */
#include "tests/support/temp_home.h"

#include <stdlib.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qyx::testing {

TempDir::TempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp replaces the X characters in place, so the string it is given becomes the folder's
  // real path.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form reports failures without throwing, as a destructor must not throw.
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The text is copied because the setenv below may invalidate the pointer; a variable that was
  // unset leaves old_ empty and is unset again at the end.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
  ::tzset();  // TZ may be the variable
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
  ::tzset();
}

TempHome::TempHome(const std::string& prefix)
    : dir_(prefix),
      home_("HOME", dir_.path()),
      data_("XDG_DATA_HOME", dir_.path() + "/data"),
      config_("XDG_CONFIG_HOME", dir_.path() + "/config") {}

std::vector<std::string> TempHome::Environment() const {
  return {"HOME=" + path(), "XDG_DATA_HOME=" + DataHome(), "XDG_CONFIG_HOME=" + path() + "/config"};
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  const auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace qyx::testing
