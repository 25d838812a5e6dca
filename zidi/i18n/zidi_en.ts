<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name></name>
    <message id="power_no_device">
        <source></source>
        <translation>No device connected</translation>
    </message>
    <message id="power_detail">
        <source></source>
        <translation>Details</translation>
    </message>
    <message id="power_ensure_turn_on">
        <source></source>
        <translation>Make sure the device is switched on.</translation>
    </message>
    <message id="power_checking">
        <source></source>
        <translation>Checking the battery…</translation>
    </message>
    <message id="power_charging">
        <source></source>
        <translation>Charging</translation>
    </message>
    <message id="power_low_and_hpc">
        <source></source>
        <translation>Battery low. High-performance mode drains it faster.</translation>
    </message>
    <message id="power_low">
        <source></source>
        <translation>Battery low. Please charge the device soon.</translation>
    </message>
    <message id="power_hpc">
        <source></source>
        <translation>High-performance mode drains the battery faster.</translation>
    </message>
    <message id="open_ui_app">
        <source></source>
        <translation>Open Main Window</translation>
    </message>
    <message id="%@_menu_uninstall">
        <source></source>
        <translation>Uninstall %1</translation>
    </message>
    <message id="alert_quit_confirm">
        <source></source>
        <translation>Quit</translation>
    </message>
    <message id="alert_quit_cancel">
        <source></source>
        <translation>Cancel</translation>
    </message>
    <message id="%@_alert_quit_title">
        <source></source>
        <translation>Quit %1?</translation>
    </message>
    <message id="alert_quit_message">
        <source></source>
        <translation>Your devices keep their settings, but battery levels and device pages are not shown until you start it again.</translation>
    </message>
    <message id="%@_alert_uninstall_title">
        <source></source>
        <translation>Uninstall %1?</translation>
    </message>
    <message id="alert_uninstall_message">
        <source></source>
        <translation>Your settings, profiles and logs for this program are removed from your home folder. The program files stay in place.</translation>
    </message>
    <message id="alert_uninstall_confirm">
        <source></source>
        <translation>Uninstall</translation>
    </message>
</context>
</TS>
