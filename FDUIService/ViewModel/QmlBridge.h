#pragma once
// What QML sees of the base: the singletons of the module "FDUIService.Models" (import
// FDUIService.Models):
//   Rules              the widget decisions of WidgetRules.h
//   Assets             picture URLs and colours by name
//   Strings            localised texts by key
//   PermissionManager  PermissionManager::shared()
//   DeviceManager      DeviceManager::shared()
// RegisterBaseQmlTypes() runs when the application object is made in a program that links the
// base library whole; tests call it themselves. Other parts register their types in the same
// module the same way (Q_COREAPP_STARTUP_FUNCTION in their library).
#include <QColor>
#include <QObject>
#include <QString>
#include <QUrl>

namespace fdui {

inline constexpr const char* kModelsUri = "FDUIService.Models";

class RulesObject : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  Q_INVOKABLE QString buttonStateName(bool isDisabled, bool isPress, bool isHover) const;
  Q_INVOKABLE QUrl buttonImage(const QString& state, const QString& part) const;
  Q_INVOKABLE double buttonWidth(double titleWidth) const;
  // An unknown status text counts as normal.
  Q_INVOKABLE QUrl checkboxImage(bool value, const QString& status) const;
  Q_INVOKABLE bool isStatus(const QString& text) const;
  Q_INVOKABLE bool scrolledToEnd(double contentHeight, double contentY, double viewHeight) const;
  Q_INVOKABLE bool scrollerEnabled(double contentHeight, double viewHeight) const;
  // Where a key scrolls a text (Up, Down, Page Up, Page Down, Home, End, with or without Ctrl);
  // -1 for a key that does not scroll.
  Q_INVOKABLE double scrollTarget(int key, int modifiers, double contentY, double contentHeight, double viewHeight,
                                  double lineHeight) const;
  // Return, Enter or Space, without Ctrl, Alt or Meta: presses the focused button.
  Q_INVOKABLE bool isPressKey(int key, int modifiers) const;
};

class AssetsObject : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  Q_INVOKABLE QUrl image(const QString& name) const;
  // Transparent for a name outside the table.
  Q_INVOKABLE QColor color(const QString& name) const;
};

void RegisterBaseQmlTypes();

}  // namespace fdui
