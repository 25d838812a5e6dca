<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_CH">
<context>
    <name></name>
    <message id="greeting">
        <source></source>
        <translation>Grüezi</translation>
    </message>
</context>
</TS>
