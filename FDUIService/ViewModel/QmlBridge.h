#pragma once
// What QML sees of the widgets' rules and the assets, as singletons of the module
// Ferrodock.UIService: Rules (the decisions of WidgetRules.h), Assets (picture URLs and colours
// by name); and the singletons of the models that the engine must not make with their default
// constructors (ContentModel, DeviceManager). The other models declare themselves.
#include <QColor>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqml.h>

#include "FDUIService/ViewModel/ContentModel.h"
#include "FDUIService/ViewModel/DeviceManager.h"

namespace fdui {

class RulesObject : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Rules)
  QML_SINGLETON
 public:
  using QObject::QObject;
  Q_INVOKABLE QString buttonStateName(bool isDisabled, bool isPress, bool isHover) const;
  Q_INVOKABLE QUrl buttonImage(const QString& state, const QString& part) const;
  Q_INVOKABLE double buttonWidth(double titleWidth) const;
  // An unknown status text counts as normal.
  Q_INVOKABLE QUrl checkboxImage(bool value, const QString& status) const;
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
  QML_NAMED_ELEMENT(Assets)
  QML_SINGLETON
 public:
  using QObject::QObject;
  Q_INVOKABLE QUrl image(const QString& name) const;
  // Transparent for a name outside the table.
  Q_INVOKABLE QColor color(const QString& name) const;
};

// One content model per engine, on the process's distributed centre, following the device list of
// DeviceManager::shared() (none when it is not set, as in tests that feed the model).
struct ContentModelForeign {
  Q_GADGET
  QML_FOREIGN(fdui::ContentModel)
  QML_NAMED_ELEMENT(ContentModel)
  QML_SINGLETON

 public:
  static ContentModel* create(QQmlEngine* engine, QJSEngine* scriptEngine);
};

// The process's device manager (DeviceManager::shared()), which the engine never deletes.
struct DeviceManagerForeign {
  Q_GADGET
  QML_FOREIGN(fdui::DeviceManager)
  QML_NAMED_ELEMENT(DeviceManager)
  QML_SINGLETON

 public:
  static DeviceManager* create(QQmlEngine* engine, QJSEngine* scriptEngine);
};

}  // namespace fdui
