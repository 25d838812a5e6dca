#pragma once
// The battery window's asset catalogue: named colours and named pictures. Pictures are Qt
// resources under ":/zidi/assets/<name>.png" (drawn by tools/pictures/generate.py); a name
// without a picture gives an empty URL, which shows nothing.
#include <QColor>
#include <QString>
#include <QUrl>

namespace zidi {

// "qrc:/zidi/assets/<name>.png" when that picture exists, else an empty URL. Names are of the form
// the window uses ("usb", "Normal/5stage_3"); anything with "..", a leading "/" or other characters
// than letters, digits, "_", "-" and "/" has no picture.
QUrl imageSource(const QString& name);

// ":/zidi/assets/AppIcon.png", the tray icon's picture.
QString appIconPath();

// "devicePowerBackground", "connectionTypeBadgeBackground", "hover"; an unknown name is
// transparent.
QColor colorNamed(const QString& name);

}  // namespace zidi
