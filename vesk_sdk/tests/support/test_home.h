#pragma once
// Every test process gets a private HOME and XDG_DATA_HOME, set before main runs so that a
// library's load-time set-up (which reads config.json) never touches the user's files.
#include <string>

namespace vesk::testing {

// The private home of this process (removed at exit).
const std::string& TestHome();
// $XDG_DATA_HOME/VESK/config.json of this process.
std::string TestConfigPath();

}  // namespace vesk::testing
