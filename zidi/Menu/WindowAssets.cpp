/*
 * Turns picture and colour names into Qt resource URLs and colour values; a picture name is
 * checked for its form before it becomes part of a path, and a failed lookup ends in an empty URL
 * or transparent, not in an error.
 */
#include "zidi/Menu/WindowAssets.h"

#include <string_view>

#include <QFile>

namespace zidi {
namespace {

struct ColorAsset {
  std::string_view name;
  QRgb value;
};
constexpr ColorAsset kColors[] = {
    {"devicePowerBackground", 0xff23252d},
    {"connectionTypeBadgeBackground", 0xff3a3d49},
    {"hover", 0xff5aa9ff},
};

bool IsPictureName(const QString& name) {
  if (name.isEmpty() || name.startsWith(u'/') || name.endsWith(u'/') || name.contains(QStringLiteral("..")) ||
      name.contains(QStringLiteral("//"))) {
    return false;
  }
  for (const QChar c : name) {
    const char16_t u = c.unicode();
    const bool allowed = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' ||
                         u == '-' || u == '/';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

QUrl imageSource(const QString& name) {
  if (!IsPictureName(name)) return {};
  const QString path = QStringLiteral(":/zidi/assets/") + name + QStringLiteral(".png");
  if (!QFile::exists(path)) return {};
  // The path already starts with ":", which QFile needs to look inside the resources; putting
  // "qrc" before it gives the "qrc:/zidi/assets/…" form that QML loads.
  return QUrl(QStringLiteral("qrc") + path);
}

QString appIconPath() { return QStringLiteral(":/zidi/assets/AppIcon.png"); }

QColor colorNamed(const QString& name) {
  for (const auto& color : kColors) {
    if (name == QLatin1String(color.name.data(), static_cast<qsizetype>(color.name.size()))) {
      return QColor::fromRgba(color.value);
    }
  }
  return QColor(Qt::transparent);
}

}  // namespace zidi
