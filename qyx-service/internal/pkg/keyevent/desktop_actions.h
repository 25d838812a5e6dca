#pragma once
// The runnable bound actions: they post keys, text and the show-desktop request through the
// desktop input seam, and through the process runner mute the sound and toggle the microphone
// with pactl, open web sites with xdg-open and launch programs. UseDesktop hands a backend to the
// key-event layer.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/input/desktop_input.h"
#include "platform/process/runner.h"
#include "qyx-service/internal/pkg/keyevent/event_type.h"

namespace qyx::keyevent {

// Makes runnable actions that act through `input` and start helper programs through `runner`.
ActionFactory DesktopActionFactory(
    std::shared_ptr<platform::input::DesktopInput> input,
    std::shared_ptr<platform::process::ProcessRunner> runner = platform::process::SystemRunner());

// Installs the desktop for the key-event layer: the action factory, the Fn hot keys' show
// desktop, the gaming-mode flags and the interceptor task (StartEventService).
void UseDesktop(std::shared_ptr<platform::input::DesktopInput> input,
                std::shared_ptr<platform::process::ProcessRunner> runner = platform::process::SystemRunner());

// The launch of the gear (tray) application: its installed desktop entry (com.vesk.fdgearmac.desktop
// in the XDG data folders), else its executable ferrodock-zidi on PATH, else beside this program.
ActionFields GearApplicationLaunch();

// The microphone volume in percent from `pactl get-source-volume` output (its first channel).
std::optional<int> ParseVolumePercent(std::string_view pactl_output);

}  // namespace qyx::keyevent
