#include "qyx-service/internal/pkg/keyevent/desktop_actions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/process/runner.h"
#include "qyx-service/internal/pkg/keyevent/keyevent.h"
#include "qyx/logger.h"
#include "qyx/percent_encoding.h"
#include "qyx/xdg.h"

namespace qyx::keyevent {
namespace {

using platform::input::DesktopInput;
using platform::process::OnTimeout;
using platform::process::ProcessRunner;
using platform::process::RunOutput;
using platform::process::RunRequest;

// How long the helper programs may take; a launched program itself is never waited for.
constexpr auto kPactlLimit = std::chrono::seconds(3);
constexpr auto kOpenerLimit = std::chrono::seconds(5);
constexpr int kDefaultInputVolume = 50;

// The installed desktop entry and executable of the gear (tray) application.
constexpr const char* kGearDesktopEntry = "com.vesk.fdgearmac.desktop";
constexpr const char* kGearExecutable = "ferrodock-zidi";

qyx::Result<RunOutput> RunHelper(ProcessRunner& runner, std::vector<std::string> argv, std::chrono::milliseconds limit,
                                 bool capture, OnTimeout on_timeout) {
  RunRequest request;
  request.argv = std::move(argv);
  request.limit = limit;
  request.capture = capture;
  request.on_timeout = on_timeout;
  return runner.Run(request);
}

std::string RunError(const qyx::Result<RunOutput>& run) {
  if (!run.ok()) return run.error();
  return "exit status " + std::to_string(run->exit_code);
}

bool Succeeded(const qyx::Result<RunOutput>& run) { return run.ok() && run->exit_code == 0; }

// Only http and https addresses are handed to the opener: never a file, a script scheme, a
// path or something it would read as an option.
bool IsWebAddress(std::string_view url) {
  auto starts = [&](std::string_view prefix) {
    if (url.size() <= prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    }
    return true;
  };
  if (!starts("http://") && !starts("https://")) return false;
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

void OpenWebsite(ProcessRunner& runner, const std::string& url) {
  auto decoded = qyx::QueryUnescape(url);
  if (!decoded) {
    QLOG_ERROR("OpenWebsiteEvent: URL(%s) Decode error: %s", url.c_str(), decoded.error().c_str());
    return;
  }
  if (!IsWebAddress(*decoded)) {
    QLOG_ERROR("OpenWebsiteEvent: URL(%s) refused: only http and https addresses are opened", url.c_str());
    return;
  }
  auto run = RunHelper(runner, {"xdg-open", *decoded}, kOpenerLimit, false, OnTimeout::kLeave);
  if (!Succeeded(run)) QLOG_ERROR("OpenWebsiteEvent: URL(%s) Open error(%s)", url.c_str(), RunError(run).c_str());
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

void LaunchProgram(ProcessRunner& runner, const std::string& path) {
  auto fail = [&](const std::string& why) {
    QLOG_ERROR("LaunchProgramEvent: ProgramPath(%s) Open error(%s)", path.c_str(), why.c_str());
  };
  if (path.empty() || path[0] != '/') return fail("not an absolute path");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("neither an executable file nor a .desktop file");
  if (EndsWith(path, ".desktop")) {
    auto run = RunHelper(runner, {"gio", "launch", path}, kOpenerLimit, false, OnTimeout::kLeave);
    if (!Succeeded(run)) fail(RunError(run));
    return;
  }
  if (::access(path.c_str(), X_OK) != 0) return fail("neither an executable file nor a .desktop file");
  if (auto launched = runner.Launch({path}); !launched.ok()) fail(launched.error());
}

// Toggles the sound's mute, as the mute key does, on the default sink: a key only mutes where the
// desktop binds it, pactl wherever the sound server runs.
void ToggleSoundMute(ProcessRunner& runner) {
  auto run = RunHelper(runner, {"pactl", "set-sink-mute", "@DEFAULT_SINK@", "toggle"}, kPactlLimit, false,
                       OnTimeout::kKill);
  if (!Succeeded(run)) QLOG_DEBUG("StealthEvent -> Mute error: %s", RunError(run).c_str());
}

// Toggles the default source between muted and the remembered volume.
void ToggleMicrophone(ProcessRunner& runner, int64_t& input_volume) {
  auto got = RunHelper(runner, {"pactl", "get-source-volume", "@DEFAULT_SOURCE@"}, kPactlLimit, true,
                       OnTimeout::kKill);
  if (!Succeeded(got)) {
    QLOG_DEBUG("MuteMicrophoneEvent -> Get volume error: %s", RunError(got).c_str());
    return;
  }
  auto volume = ParseVolumePercent(got->out);
  if (!volume) {
    QLOG_DEBUG("MuteMicrophoneEvent -> Convert volume error: no volume in %s", got->out.c_str());
    return;
  }
  int64_t target = 0;
  if (*volume != 0) {
    input_volume = *volume;
  } else {
    if (input_volume == 0) input_volume = kDefaultInputVolume;
    target = input_volume;
  }
  auto set = RunHelper(runner, {"pactl", "set-source-volume", "@DEFAULT_SOURCE@", std::to_string(target) + "%"},
                       kPactlLimit, false, OnTimeout::kKill);
  if (!Succeeded(set)) QLOG_DEBUG("MuteMicrophoneEvent -> Set volume error: %s", RunError(set).c_str());
}

class DesktopAction : public EventType {
 public:
  DesktopAction(ActionFields fields, std::shared_ptr<DesktopInput> input, std::shared_ptr<ProcessRunner> runner)
      : fields_(std::move(fields)), input_(std::move(input)), runner_(std::move(runner)) {}

  void Do() override {
    // One run at a time (the microphone action changes its remembered volume); the fields'
    // own lock is held only to read or write them, so a save never waits for a running action.
    std::lock_guard run(run_mutex_);
    const ActionFields fields = Fields();
    const std::string& type = fields.Type;
    if (type == kShowDesktopEvent) {
      input_->ShowDesktop();
    } else if (type == kStealthEvent) {
      input_->ShowDesktop();
      ToggleSoundMute(*runner_);
    } else if (type == kSystemShortcutEvent) {
      input_->PostSystemFunctionKey(fields.OSKeyCode);
    } else if (type == kMuteMicrophoneEvent) {
      int64_t volume = fields.InputVolume;
      ToggleMicrophone(*runner_, volume);
      std::lock_guard lock(fields_mutex_);
      fields_.InputVolume = volume;
    } else if (type == kPasteTextEvent) {
      input_->TypeUnicodeText(fields.Text.c_str());
    } else if (type == kOpenWebsiteEvent) {
      OpenWebsite(*runner_, fields.URL);
    } else if (type == kLaunchProgramEvent) {
      LaunchProgram(*runner_, fields.ProgramPath);
    } else if (type == kCombinationKeyEvent) {
      if (!fields.KeyCodes.empty()) input_->CombinationKey(fields.KeyCodes);
    }
  }

  ActionFields Fields() const override {
    std::lock_guard lock(fields_mutex_);
    return fields_;
  }

 private:
  std::mutex run_mutex_;
  mutable std::mutex fields_mutex_;  // guards fields_
  ActionFields fields_;
  std::shared_ptr<DesktopInput> input_;
  std::shared_ptr<ProcessRunner> runner_;
};

// The desktop's interceptor behind the gaming-mode flags.
class InterceptorForward : public CommandInterceptor {
 public:
  explicit InterceptorForward(std::shared_ptr<DesktopInput> input) : input_(std::move(input)) {}
  void SetCommandAndQDisabled(int disabled) override { input_->SetCommandAndQDisabled(disabled); }
  void SetCommandAndTabDisabled(int disabled) override { input_->SetCommandAndTabDisabled(disabled); }

 private:
  std::shared_ptr<DesktopInput> input_;
};

std::mutex g_desktop_mutex;
std::shared_ptr<DesktopInput> g_desktop;

std::vector<std::string> DataDirs() {
  std::vector<std::string> dirs;
  if (auto data_home = qyx::xdg::BaseFolder(qyx::xdg::Base::kData)) dirs.push_back(std::move(*data_home));
  const char* data_dirs = std::getenv("XDG_DATA_DIRS");
  std::string list = data_dirs != nullptr && data_dirs[0] != '\0' ? data_dirs : "/usr/local/share:/usr/share";
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string dir = list.substr(start, end - start);
    if (!dir.empty() && dir[0] == '/') dirs.push_back(dir);
    start = end + 1;
  }
  return dirs;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

ActionFactory DesktopActionFactory(std::shared_ptr<DesktopInput> input, std::shared_ptr<ProcessRunner> runner) {
  return [input, runner](ActionFields fields) -> Action {
    return std::make_shared<DesktopAction>(std::move(fields), input, runner);
  };
}

void UseDesktop(std::shared_ptr<DesktopInput> input, std::shared_ptr<ProcessRunner> runner) {
  {
    std::lock_guard lock(g_desktop_mutex);
    g_desktop = input;
  }
  UseActionFactory(DesktopActionFactory(input, std::move(runner)));
  Effects effects;
  effects.showDesktop = [input] { input->ShowDesktop(); };
  UseEffects(std::move(effects));
  ProcessCommandFlags().Forward(std::make_shared<InterceptorForward>(input));
}

void StartEventService(std::stop_token stop) {
  std::shared_ptr<DesktopInput> input;
  {
    std::lock_guard lock(g_desktop_mutex);
    input = g_desktop;
  }
  if (input) {
    input->RunInterceptor(stop);
    return;
  }
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, stop, [] { return false; });
}

ActionFields GearApplicationLaunch() {
  ActionFields fields;
  fields.Type = kLaunchProgramEvent;
  for (const auto& dir : DataDirs()) {
    const std::string entry = dir + "/applications/" + kGearDesktopEntry;
    struct stat st {};
    if (::stat(entry.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      fields.ProgramPath = entry;
      return fields;
    }
  }
  if (const char* path = std::getenv("PATH")) {
    std::string list = path;
    size_t start = 0;
    while (start <= list.size()) {
      size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      const std::string dir = list.substr(start, end - start);
      if (!dir.empty() && dir[0] == '/' && IsExecutableFile(dir + "/" + kGearExecutable)) {
        fields.ProgramPath = dir + "/" + kGearExecutable;
        return fields;
      }
      start = end + 1;
    }
  }
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    // Beside this program, where a build tree or an unpacked release puts it; when it is missing
    // there too, the launch reports it.
    std::string dir(self, static_cast<size_t>(n));
    dir = dir.substr(0, dir.rfind('/'));
    fields.ProgramPath = dir + "/" + kGearExecutable;
    return fields;
  }
  fields.ProgramPath = std::string("/usr/bin/") + kGearExecutable;
  return fields;
}

}  // namespace qyx::keyevent
