#pragma once
// The login item of the tray application: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/<id>.desktop, that starts the program with "--agent".
#include <memory>
#include <string>
#include <vector>

#include "qyx/result.h"

namespace platform::desktop {

// What a registration left in place, with the numbers of the platform's login-item states.
enum class AutostartStatus {
  kEnabled = 1,        // the entry is ours and starts the program at login
  kDisabledByUser = 2  // the user switched the entry off (Hidden or ...-enabled=false/0): kept
};

class Autostart {
 public:
  virtual ~Autostart() = default;
  // Writes (or keeps) the entry that starts `program` with `args` at login.
  virtual qyx::Result<AutostartStatus> registerEntry(const std::string& program,
                                                     const std::vector<std::string>& args) = 0;
};

// The Exec value of a desktop entry for `program` and `args`: the program always quoted, every
// argument quoted when it holds a reserved character; inside quotes `"`, `` ` ``, `$` and `\`
// are escaped with a backslash, `%` is doubled, and the result is then escaped as a string value
// (each `\` doubled). Control characters cannot be expressed: an error.
qyx::Result<std::string> DesktopEntryExec(const std::string& program, const std::vector<std::string>& args);

// The whole entry file for `program` started with `args`.
qyx::Result<std::string> AutostartEntryText(const std::string& name, const std::string& program,
                                            const std::vector<std::string>& args);

// Whether an entry file's text says the user disabled it: Hidden true, or
// X-GNOME-Autostart-enabled false, in the [Desktop Entry] group, read as GLib reads a key file
// (booleans "true"/"1" and "false"/"0", the last value of a key wins).
bool EntryDisabledByUser(const std::string& text);

// $XDG_CONFIG_HOME (or $HOME/.config)/autostart/<id>.desktop, written atomically with mode 0644.
// An entry the user disabled is left as it is.
std::unique_ptr<Autostart> MakeXdgAutostart(std::string id, std::string name);

// The autostart folder: $XDG_CONFIG_HOME/autostart, or $HOME/.config/autostart when
// XDG_CONFIG_HOME is unset or not absolute; an error when neither gives an absolute folder.
qyx::Result<std::string> AutostartFolder();

}  // namespace platform::desktop
