// Helper process for the cross-process configuration test.
//   writer <name> <rounds>: sets keys <name>_0.._3 to the round number and writes, <rounds> times
//   reader <stop file>: re-reads and parses config.json until the stop file exists
// Exit status 0 on success, 2 on any failure (with the reason on standard error).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "qyx/config.h"

namespace {

int Fail(const std::string& why) {
  std::fprintf(stderr, "config_stress_helper: %s\n", why.c_str());
  return 2;
}

int Writer(const std::string& name, int rounds) {
  if (auto st = qyx::config::InitConfig(); !st) return Fail("init: " + st.error());
  for (int round = 1; round <= rounds; ++round) {
    for (int k = 0; k < 4; ++k) qyx::config::Set(name + "_" + std::to_string(k), round);
    // A write that waited its whole bound for the other writer's lock (a slow disk under load)
    // changed nothing; the values stay set for the next try.
    qyx::Status st = qyx::config::Write();
    for (int tries = 1; !st && st.error() == qyx::config::kLockedError && tries < 30; ++tries) st = qyx::config::Write();
    if (!st) return Fail("write: " + st.error());
  }
  return 0;
}

int Reader(const std::string& stop_file) {
  if (auto st = qyx::config::InitConfig(); !st) return Fail("init: " + st.error());
  const std::string path = qyx::config::ConfigFilePath();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  long reads = 0;
  while (::access(stop_file.c_str(), F_OK) != 0 || reads == 0) {
    if (std::chrono::steady_clock::now() > deadline) return Fail("stop file never appeared");
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return Fail("unparsable file: " + text.str());
    if (auto st = qyx::config::ReRead(); !st) return Fail("re-read: " + st.error());
    ++reads;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "writer" && argc == 4) return Writer(argv[2], std::atoi(argv[3]));
  if (mode == "reader" && argc == 3) return Reader(argv[2]);
  return Fail("usage: writer <name> <rounds> | reader <stop file>");
}
