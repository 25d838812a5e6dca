<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name></name>
    <message id="Quit Ferrodock">
        <source></source>
        <translation>Quit Ferrodock</translation>
    </message>
    <message id="eula_wlecome">
        <source></source>
        <translation>Welcome to</translation>
    </message>
    <message id="eula_title">
        <source></source>
        <translation>End User Licence Agreement</translation>
    </message>
    <message id="eula_content">
        <source></source>
        <translation>FERRODOCK SOFTWARE LICENCE AGREEMENT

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

Thank you for choosing Ferrodock.</translation>
    </message>
    <message id="eula_agree">
        <source></source>
        <translation>Agree</translation>
    </message>
    <message id="eula_disagree">
        <source></source>
        <translation>Disagree</translation>
    </message>
    <message id="premission_overlay_desc">
        <source></source>
        <translation>Ferrodock Zidi is waiting for the permissions it needs: Bluetooth access, reading your devices' input and sending input events. Once they are available this notice closes by itself.</translation>
    </message>
    <message id="permission_title">
        <source></source>
        <translation>Permission needed</translation>
    </message>
    <message id="%@_permission_message">
        <source></source>
        <translation>%1 permission is requested by a device page. Open the settings to allow it.</translation>
    </message>
    <message id="permission_gosetting">
        <source></source>
        <translation>Open Settings</translation>
    </message>
    <message id="sidebar_home">
        <source></source>
        <translation>Home</translation>
    </message>
    <message id="sidebar_setting">
        <source></source>
        <translation>Settings</translation>
    </message>
    <message id="%@_app_version">
        <source></source>
        <translation>%1</translation>
    </message>
    <message id="connect_device_singular">
        <source></source>
        <translation>Connected device</translation>
    </message>
    <message id="connect_device_plural">
        <source></source>
        <translation>Connected devices</translation>
    </message>
    <message id="app_diagnostics">
        <source></source>
        <translation>App diagnostics</translation>
    </message>
    <message id="record_log_dep">
        <source></source>
        <translation>Records detailed logs of the device service and the applications on this computer, so that support can find the cause of a problem. Nothing is sent anywhere.</translation>
    </message>
    <message id="record_log">
        <source></source>
        <translation>Record diagnostic logs</translation>
    </message>
    <message id="generate_log_data">
        <source></source>
        <translation>Export logs</translation>
    </message>
    <message id="enable_log_title">
        <source></source>
        <translation>Diagnostic logging</translation>
    </message>
    <message id="enable_log_content">
        <source></source>
        <translation>With diagnostic logging on, the device service and both Ferrodock applications write detailed logs to your computer: the devices connected, the commands sent to them and the errors met. The logs stay on this computer until you export them yourself with Export logs and hand the archive to support. You can switch logging off at any time in Settings.</translation>
    </message>
    <message id="enable_log_agree">
        <source></source>
        <translation>Agree</translation>
    </message>
    <message id="enable_log_disagree">
        <source></source>
        <translation>Disagree</translation>
    </message>
    <message id="log_export_failed">
        <source></source>
        <translation>The logs could not be exported.</translation>
    </message>
</context>
</TS>
