#include "platform/desktop/autostart.h"

#include <filesystem>
#include <optional>
#include <sstream>

#include "qyx/atomic_file.h"
#include "qyx/file_read.h"
#include "qyx/xdg.h"

namespace platform::desktop {
namespace {

constexpr std::size_t kLongestEntry = 64 * 1024;

// Characters that make an Exec argument need quotes (the desktop entry format's reserved
// set, and the space).
bool IsReserved(char c) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  return kReserved.find(c) != std::string_view::npos;
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// One argument at the quoting level (before the string escapes).
std::string QuoteArgument(const std::string& arg, bool always) {
  bool quote = always || arg.empty();
  for (char c : arg) quote = quote || IsReserved(c);
  std::string out;
  if (quote) out += '"';
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

// The string-value escapes of a desktop entry: only the backslash needs one here (control
// characters were refused before).
std::string EscapeString(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string Trim(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  const auto end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

// Writes `text` to `path` (mode 0644), so a reader sees the old entry or the new one, never a part.
qyx::Status WriteAtomically(const std::string& path, const std::string& text) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return qyx::Error{folder + ": " + ec.message()};
  if (auto written = qyx::WriteFileAtomically(path, text); !written) return qyx::Error{path + ": " + written.error()};
  return {};
}

class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(std::string id, std::string name) : id_(std::move(id)), name_(std::move(name)) {}

  qyx::Result<AutostartStatus> registerEntry(const std::string& program,
                                             const std::vector<std::string>& args) override {
    auto folder = AutostartFolder();
    if (!folder) return qyx::Error{folder.error()};
    auto text = AutostartEntryText(name_, program, args);
    if (!text) return qyx::Error{text.error()};
    const std::string path = *folder + "/" + id_ + ".desktop";
    // The user's own entry is read without blocking (a FIFO in its place is not waited on) and
    // only its first part: an entry longer than any real one is judged by that part.
    if (auto existing = qyx::ReadRegularFile(path, kLongestEntry, qyx::Oversize::kCut);
        existing && EntryDisabledByUser(*existing)) {
      return AutostartStatus::kDisabledByUser;
    }
    if (auto written = WriteAtomically(path, *text); !written) return qyx::Error{written.error()};
    return AutostartStatus::kEnabled;
  }

 private:
  std::string id_;
  std::string name_;
};

}  // namespace

qyx::Result<std::string> DesktopEntryExec(const std::string& program, const std::vector<std::string>& args) {
  auto hasControl = [](const std::string& text) {
    for (unsigned char c : text) {
      if (IsControl(c)) return true;
    }
    return false;
  };
  if (hasControl(program)) return qyx::Error{"a control character cannot stand in a desktop entry's Exec"};
  for (const auto& arg : args) {
    if (hasControl(arg)) return qyx::Error{"a control character cannot stand in a desktop entry's Exec"};
  }
  if (program.empty() || program[0] != '/') return qyx::Error{"the program path is not absolute: " + program};
  std::string exec = QuoteArgument(program, true);
  for (const auto& arg : args) exec += " " + QuoteArgument(arg, false);
  return EscapeString(exec);
}

qyx::Result<std::string> AutostartEntryText(const std::string& name, const std::string& program,
                                            const std::vector<std::string>& args) {
  auto exec = DesktopEntryExec(program, args);
  if (!exec) return exec;
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + name + "\n"
         "Exec=" + *exec + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool EntryDisabledByUser(const std::string& text) {
  // As GLib's key-file reader, which the desktops' autostart uses: lines trimmed at the start,
  // groups of one name merged, the last value of a key wins, a key's name and value trimmed around
  // "=", booleans "true"/"1" and "false"/"0" (anything else is no value, so the default holds).
  std::istringstream in(text);
  std::string line;
  bool inMainGroup = false;
  std::optional<std::string> hidden;
  std::optional<std::string> enabled;
  while (std::getline(in, line)) {
    const std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    if (trimmed[0] == '[') {
      inMainGroup = trimmed == "[Desktop Entry]";
      continue;
    }
    if (!inMainGroup) continue;
    const auto eq = trimmed.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = Trim(trimmed.substr(0, eq));
    const std::string value = Trim(trimmed.substr(eq + 1));
    if (key == "Hidden") hidden = value;
    if (key == "X-GNOME-Autostart-enabled") enabled = value;
  }
  const auto boolean = [](const std::optional<std::string>& value) -> std::optional<bool> {
    if (!value) return std::nullopt;
    if (*value == "true" || *value == "1") return true;
    if (*value == "false" || *value == "0") return false;
    return std::nullopt;
  };
  return boolean(hidden).value_or(false) || !boolean(enabled).value_or(true);
}

qyx::Result<std::string> AutostartFolder() {
  auto config = qyx::xdg::BaseFolder(qyx::xdg::Base::kConfig);
  if (!config) return qyx::Error{config.error()};
  return *config + "/autostart";
}

std::unique_ptr<Autostart> MakeXdgAutostart(std::string id, std::string name) {
  return std::make_unique<XdgAutostart>(std::move(id), std::move(name));
}

}  // namespace platform::desktop
