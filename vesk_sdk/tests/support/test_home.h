#pragma once
// Every test process gets a private home (the shared test support's process home), made before
// main runs so that a library's load-time set-up (which reads config.json) never touches the
// user's files.
#include <string>

#include "tests/support/temp_home.h"

namespace vesk::testing {

// The private home of this process (removed at exit).
inline const std::string& TestHome() { return qyx::testing::ProcessHome().path(); }
// $XDG_DATA_HOME/VESK/config.json of this process.
inline std::string TestConfigPath() { return qyx::testing::ProcessHome().ConfigPath(); }

}  // namespace vesk::testing
