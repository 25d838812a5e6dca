<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name></name>
    <message id="greeting">
        <source></source>
        <translation>Hallo</translation>
    </message>
    <message id="%@_title">
        <source></source>
        <translation>Über %1</translation>
    </message>
</context>
</TS>
