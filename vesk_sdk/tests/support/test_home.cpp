/*
 * Gives the test process a temporary home folder and points HOME and the XDG variables at it
 * before main, through a static initialiser that forces the first use. The accessors read the same
 * function-local object, whose destructor deletes the folder at exit.
 */
#include "test_home.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

namespace vesk::testing {
namespace {

struct PrivateHome {
  PrivateHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vesk-sdk-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path = pattern;
    setenv("HOME", path.c_str(), 1);
    setenv("XDG_DATA_HOME", (path + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (path + "/config").c_str(), 1);
  }
  ~PrivateHome() {
    // With an error_code, a failed removal is dropped instead of thrown out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

PrivateHome& Home() {
  static PrivateHome home;
  return home;
}

// Before main: the libraries under test read the environment when they are loaded.
const bool kHomeReady = (Home(), true);

}  // namespace

const std::string& TestHome() { return Home().path; }

std::string TestConfigPath() { return Home().path + "/data/VESK/config.json"; }

}  // namespace vesk::testing
