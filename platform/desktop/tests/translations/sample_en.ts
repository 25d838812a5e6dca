<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name></name>
    <message id="greeting">
        <source></source>
        <translation>Hello</translation>
    </message>
    <message id="farewell">
        <source></source>
        <translation>Goodbye</translation>
    </message>
    <message id="%@_title">
        <source></source>
        <translation>About %1</translation>
    </message>
    <message id="%@_quit_title">
        <source></source>
        <translation>Quit %1?</translation>
    </message>
</context>
</TS>
