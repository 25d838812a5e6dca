// FDUIService's localised texts: one table per language (English only so far, the fallback of
// every key). Keys are spelt as the views look them up.
#include "FDUIService/ViewModel/Strings.h"

namespace fdui {
namespace {

using vesk::shared::LocalizedText;

// A key is an identifier: TableHasKey compares it whole and case-sensitively, and a lookup that
// misses shows the key itself to the user, so a key can change only together with the views that
// use it. A "%@" in a key is part of its name, while a "%@" in a text marks where the argument
// goes: "%@_permission_message" with the argument "Bluetooth" reads "Bluetooth permission is
// requested by a device page." The licence is a raw string, so its line breaks are shown as typed.
// It needs the "text" delimiter because a quote followed by a closing bracket, as after "the
// Software", would end a plain raw string.
constexpr LocalizedText kEnglish[] = {
    {"Quit Ferrodock",
     "Quit Ferrodock"},
    {"eula_wlecome",
     "Welcome to"},
    {"eula_title",
     "End User Licence Agreement"},
    {"eula_content",
     R"text(FERRODOCK SOFTWARE LICENCE AGREEMENT

Please read this agreement carefully before you use the Ferrodock software ("the Software"). By choosing Agree you accept these terms. If you do not accept them, choose Disagree and the Software will close.

1. Licence. You may install and use the Software on computers you own or control, to configure and manage the keyboards and mice it supports. The Software is licensed, not sold.

2. Restrictions. You may not rent, lease or sell the Software, remove its notices, or use it to harm others or their devices.

3. Device settings. The Software writes settings, lighting effects, key assignments and firmware to your devices when you ask it to. Keep your devices connected while an update runs; interrupting an update can leave a device unusable until it is updated again.

4. Diagnostic data. The Software keeps log files on your computer. It records them in more detail only when you switch diagnostic logging on, and it sends nothing anywhere: you decide whether to export the logs and to whom you give them.

5. Permissions. To react to your devices the Software needs to read their input and, for some functions, to send keystrokes on your behalf. It asks for nothing beyond what these functions need.

6. Updates. Updates of the Software may change or remove functions. This agreement applies to every update unless the update comes with terms of its own.

7. No warranty. The Software is provided "as is", without warranty of any kind, to the extent the law allows. You use it at your own risk.

8. Limitation of liability. To the extent the law allows, the makers of the Software are not liable for indirect or consequential damage, lost data or lost profits arising from its use.

9. Termination. This licence ends when you stop using the Software and remove it, or when you break its terms.

10. Governing law. This agreement is governed by the law of the place where you acquired the Software, without regard to its rules on conflicts of law.

Thank you for choosing Ferrodock.)text"},
    {"eula_agree",
     "Agree"},
    {"eula_disagree",
     "Disagree"},
    {"premission_overlay_desc",
     "Ferrodock Zidi is waiting for the permissions it needs: Bluetooth access, reading your devices' input and sending input events. Once they are available this notice closes by itself."},
    {"permission_title",
     "Permission needed"},
    {"%@_permission_message",
     "%@ permission is requested by a device page. Open the settings to allow it."},
    {"permission_gosetting",
     "Open Settings"},
    {"sidebar_home",
     "Home"},
    {"sidebar_setting",
     "Settings"},
    {"%@_app_version",
     "%@"},
    {"connect_device_singular",
     "Connected device"},
    {"connect_device_plural",
     "Connected devices"},
    {"app_diagnostics",
     "App diagnostics"},
    {"record_log_dep",
     "Records detailed logs of the device service and the applications on this computer, so that support can find the cause of a problem. Nothing is sent anywhere."},
    {"record_log",
     "Record diagnostic logs"},
    {"generate_log_data",
     "Export logs"},
    {"enable_log_title",
     "Diagnostic logging"},
    {"enable_log_content",
     "With diagnostic logging on, the device service and both Ferrodock applications write detailed logs to your computer: the devices connected, the commands sent to them and the errors met. The logs stay on this computer until you export them yourself with Export logs and hand the archive to support. You can switch logging off at any time in Settings."},
    {"enable_log_agree",
     "Agree"},
    {"enable_log_disagree",
     "Disagree"},
    {"log_export_failed",
     "The logs could not be exported."},
};

// Another language takes an array like kEnglish and one more row here; the array sizes are
// deduced, so there is no count to keep in step. TableHasKey compares the language tag exactly, so
// it finds "en" but not "en_US". It also reports a key missing from a new table as absent, even
// though the lookup would show the English text.
constexpr vesk::shared::LocalizationTable kTables[] = {
    {"en", kEnglish},
};

}  // namespace

// The span refers to constant arrays that last as long as the process, so callers may keep it and
// own nothing. The arrays are constexpr and therefore ready before any start-up code runs, which
// lets Strings() be called first from anywhere.
std::span<const vesk::shared::LocalizationTable> StringTables() { return kTables; }

}  // namespace fdui
