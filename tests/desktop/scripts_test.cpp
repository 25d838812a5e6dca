// The scripts a newcomer runs (scripts/*.sh), each from a copy of the checkout with stand-ins for
// the programs that install, build or start anything earlier on PATH: every stand-in notes its
// call, so a test sees what a script would have set off without setting it off.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_home.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using qyx::testing::ReadFile;

constexpr const char* kStandIns[] = {"sudo",  "apt-get", "localedef", "npm",     "node",    "cmake",   "ctest",
                                     "ninja", "Xvfb",    "trayer",    "dbus-daemon", "xdotool", "import", "curl"};

class ScriptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(checkout_ / "scripts");
    for (const auto& entry : fs::directory_iterator(QYX_SOURCE_DIR "/scripts")) {
      fs::copy(entry.path(), checkout_ / "scripts" / entry.path().filename());
    }
    fs::create_directories(bin_);
    for (const char* name : kStandIns) StandIn(name, "");
    // The set-up's view of the machine: every Debian package installed, the locale present.
    StandIn("dpkg-query", "for a; do case $a in -*) ;; *) echo \"$a install ok installed\" ;; esac; done\n", false);
    StandIn("locale", "echo C.utf8; echo ar_EG.utf8\n", false);
  }

  // A program on PATH that notes "<name> <arguments>" (and the folder it ran in) in calls.log,
  // then runs `body`.
  void StandIn(const std::string& name, const std::string& body, bool note = true) {
    const fs::path file = bin_ / name;
    std::ofstream out(file);
    out << "#!/bin/sh\n";
    if (note) out << "echo \"" << name << " $* (in $PWD)\" >>'" << calls_.string() << "'\n";
    out << body;
    out.close();
    fs::permissions(file, fs::perms::owner_all);
  }

  std::vector<std::string> Environment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string var = *e;
      const std::string name = var.substr(0, var.find('='));
      if (name == "PATH" || name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "QYX_SETUP_DONE" ||
          name == "CI") {
        continue;
      }
      env.push_back(var);
    }
    env.push_back("PATH=" + bin_.string() + ":/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    return env;
  }

  struct Run {
    int exit_code;
    std::string out;
    std::string err;
  };
  Run Script(const std::string& script, const std::vector<std::string>& args) const {
    const fs::path err = root_path_ / "stderr";
    std::vector<std::string> argv{"bash", "-c", R"(exec bash "$0" "$@" 2>")" + err.string() + "\"",
                                  (checkout_ / "scripts" / script).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = qyx::testing::RunProcess(argv, Environment(), false, std::chrono::seconds(60));
    return {result.exit_code, result.out, ReadFile(err.string())};
  }

  std::string Calls() const { return ReadFile(calls_.string()); }

  qyx::testing::TempDir root_{"scripts-test"};
  const fs::path root_path_{root_.path()};
  const fs::path checkout_ = root_path_ / "checkout";
  const fs::path bin_ = root_path_ / "bin";
  const fs::path calls_ = root_path_ / "calls.log";
};

const char* const kScripts[] = {"run.sh", "test.sh", "screens.sh", "build.sh", "setup.sh"};

// --help says what the script does and which options it takes, on standard output, and sets
// nothing off; an option it does not know is refused with its usage on standard error.
TEST_F(ScriptsTest, HelpPrintsTheUsageAndStartsNothingAndAnUnknownOptionIsRefused) {
  for (const char* script : kScripts) {
    SCOPED_TRACE(script);
    const Run help = Script(script, {"--help"});
    EXPECT_EQ(help.exit_code, 0) << help.err;
    EXPECT_EQ(help.out.rfind(std::string("usage: scripts/") + script, 0), 0u) << help.out;
    EXPECT_NE(help.out.find("--help"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("\n\n"), std::string::npos) << "no description: " << help.out;
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(Calls(), "");

    const Run unknown = Script(script, {"--no-such-option"});
    EXPECT_EQ(unknown.exit_code, 2) << unknown.out << unknown.err;
    EXPECT_EQ(unknown.out, "");
    EXPECT_NE(unknown.err.find("--no-such-option"), std::string::npos) << unknown.err;
    EXPECT_NE(unknown.err.find(std::string("usage: scripts/") + script), std::string::npos) << unknown.err;
    EXPECT_EQ(Calls(), "");
    EXPECT_FALSE(fs::exists(checkout_ / "build")) << "a build tree was made";
  }
}

// Without a display the licence of --real-home would show on the private display, where nobody
// can read it: the demo refuses before it sets anything up or starts anything.
TEST_F(ScriptsTest, RunWithTheRealHomeAndNoDisplayIsRefused) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--real-home"}, std::vector<std::string>{"--real-home", "--no-build"}}) {
    SCOPED_TRACE(args.size());
    const Run run = Script("run.sh", args);
    EXPECT_EQ(run.exit_code, 2) << run.out << run.err;
    EXPECT_NE(run.err.find("--real-home needs a display"), std::string::npos) << run.err;
    EXPECT_EQ(Calls(), "");
    EXPECT_FALSE(fs::exists(checkout_ / "build")) << "the demo started";
  }
}

// npm ci needs the registry and rewrites node_modules (and so the add-on's headers): the set-up
// runs it in a folder only when its lock file changed since the last install, or its
// node_modules/ is gone.
TEST_F(ScriptsTest, SetupInstallsTheNpmPackagesOnlyWhenALockFileChanged) {
  const std::vector<std::string> folders{"fd_node_addon", "tools/web-framework"};
  for (const auto& folder : folders) {
    fs::create_directories(checkout_ / folder);
    std::ofstream(checkout_ / folder / "package-lock.json") << R"({"lockfileVersion": 3, "name": ")" << folder << "\"}\n";
  }
  // npm ci empties node_modules/ and installs into it.
  StandIn("npm", "rm -rf node_modules && mkdir -p node_modules/pkg\n");
  auto installs = [&] {
    std::vector<std::string> where;
    std::ifstream calls(calls_);
    for (std::string line; std::getline(calls, line);) {
      if (line.rfind("npm ci", 0) != 0) continue;
      for (const auto& folder : folders) {
        if (line.size() > folder.size() + 1 && line.compare(line.size() - folder.size() - 1, folder.size() + 1, folder + ")") == 0) {
          where.push_back(folder);
        }
      }
    }
    fs::remove(calls_);
    return where;
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> installed;
  };
  const std::vector<Step> steps{
      {"first set-up", [] {}, folders},
      {"nothing changed", [] {}, {}},
      {"the add-on's lock file changed",
       [&] { std::ofstream(checkout_ / "fd_node_addon/package-lock.json", std::ios::app) << "\n"; },
       {"fd_node_addon"}},
      {"nothing changed again", [] {}, {}},
      {"the stand-in's node_modules/ removed", [&] { fs::remove_all(checkout_ / "tools/web-framework/node_modules"); },
       {"tools/web-framework"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    const Run run = Script("setup.sh", {});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(installs(), step.installed) << run.out;
  }
}

// The fuzz tree builds every module that keeps fuzz targets: a module added with a fuzz/ folder
// is built there without anyone naming it, and a fuzz/ folder no module of the build reaches fails
// the build instead of going unbuilt.
TEST_F(ScriptsTest, TheFuzzTreeBuildsEveryFuzzFolder) {
  // cmake notes its arguments; its configure step writes the Ninja file with a phony <folder>/all
  // for each module named in QYX_MODULES and its fuzz/ folder, as CMake's Ninja generator does.
  StandIn("cmake", R"(if [ "$1" = -S ]; then
  modules=$(printf '%s\n' "$@" | sed -n 's/^-DQYX_MODULES=//p' | tr ';' ' ')
  mkdir -p "$4"
  for m in $modules; do
    echo "build $m/all: phony" >>"$4/build.ninja"
    if [ -d "$m/fuzz" ]; then echo "build $m/fuzz/all: phony" >>"$4/build.ninja"; fi
  done
fi
)");
  std::ofstream(checkout_ / "CMakeLists.txt") << "set(QYX_ALL_MODULES\n    qyxlib\n    platform/hid\n    qyx-service\n"
                                                 "    tools/newmodule\n    zidi)\n";
  for (const char* folder : {"qyxlib/fuzz", "qyx-service/fuzz", "tools/newmodule/fuzz", "zidi/fuzz"}) {
    fs::create_directories(checkout_ / folder);
    std::ofstream(checkout_ / folder / "CMakeLists.txt") << "\n";
  }
  auto modules = [&] {
    const std::string calls = Calls();
    const auto at = calls.find("-DQYX_MODULES=");
    return at == std::string::npos ? std::string() : calls.substr(at + 14, calls.find(' ', at) - at - 14);
  };

  Run run = Script("build.sh", {"fuzz"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::string named = modules();
  EXPECT_NE((";" + named + ";").find(";tools/newmodule;"), std::string::npos) << named;
  EXPECT_LT(named.find("qyxlib"), named.find("qyx-service")) << "not in the build's order: " << named;
  EXPECT_NE(Calls().find("cmake --build build-fuzz"), std::string::npos) << Calls();

  // A module outside the build's list keeps fuzz targets: nothing would build them.
  fs::remove(calls_);
  fs::remove_all(checkout_ / "build-fuzz");
  fs::create_directories(checkout_ / "orphan/fuzz");
  std::ofstream(checkout_ / "orphan/fuzz/CMakeLists.txt") << "\n";
  run = Script("build.sh", {"fuzz"});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_NE(run.err.find("orphan/fuzz"), std::string::npos) << run.err;
  EXPECT_EQ(Calls().find("cmake --build"), std::string::npos) << Calls();
}

}  // namespace
