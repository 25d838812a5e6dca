/*
 * Lets QML call the widget rules and look up assets, and supplies the two models that need special
 * construction. The rule and asset methods hold no state: they convert Qt types to standard ones,
 * ask the plain functions, and convert the result back. The two create functions differ in
 * ownership: the content model is new and goes to the engine, while the device manager belongs to
 * the program.
 */
#include "FDUIService/ViewModel/QmlBridge.h"

#include <utility>

#include <QJSEngine>

#include "FDUIService/ViewModel/Assets.h"
#include "FDUIService/ViewModel/WidgetRules.h"

namespace fdui {
namespace {

QUrl ToUrl(const std::string& url) { return QUrl(QString::fromStdString(url)); }

}  // namespace

QString RulesObject::buttonStateName(bool isDisabled, bool isPress, bool isHover) const {
  return QString::fromUtf8(ButtonStateName(isDisabled, isPress, isHover));
}

QUrl RulesObject::buttonImage(const QString& state, const QString& part) const {
  return ToUrl(ImageUrl(ButtonBackgroundImage(state.toStdString(), part.toStdString())));
}

double RulesObject::buttonWidth(double titleWidth) const { return ButtonWidth(titleWidth); }

QUrl RulesObject::checkboxImage(bool value, const QString& status) const {
  return ToUrl(ImageUrl(CheckboxImage(value, StatusFromText(status.toStdString()).value_or(Status::normal))));
}

bool RulesObject::scrolledToEnd(double contentHeight, double contentY, double viewHeight) const {
  return ScrolledToEnd(contentHeight, contentY, viewHeight);
}

bool RulesObject::scrollerEnabled(double contentHeight, double viewHeight) const {
  return ScrollerEnabled(contentHeight, viewHeight);
}

double RulesObject::scrollTarget(int key, int modifiers, double contentY, double contentHeight, double viewHeight,
                                 double lineHeight) const {
  static constexpr std::pair<int, ScrollKey> kKeys[] = {
      {Qt::Key_Up, ScrollKey::lineUp},     {Qt::Key_Down, ScrollKey::lineDown}, {Qt::Key_PageUp, ScrollKey::pageUp},
      {Qt::Key_PageDown, ScrollKey::pageDown}, {Qt::Key_Home, ScrollKey::top},  {Qt::Key_End, ScrollKey::end},
  };
  // Ctrl and Shift are not in the mask, so Ctrl+End scrolls as End does, while Alt+End gives -1
  // and is left to others.
  if (modifiers & (Qt::AltModifier | Qt::MetaModifier)) return -1;
  for (const auto& [qtKey, scrollKey] : kKeys) {
    if (qtKey == key) return ScrolledBy(scrollKey, contentY, contentHeight, viewHeight, lineHeight);
  }
  return -1;
}

bool RulesObject::isPressKey(int key, int modifiers) const {
  // The keypad modifier is deliberately absent from the mask, because Qt sets it for the keypad's
  // Enter, which presses too.
  if (modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
  return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space;
}

QUrl AssetsObject::image(const QString& name) const { return ToUrl(ImageUrl(name.toStdString())); }

QColor AssetsObject::color(const QString& name) const {
  const auto value = ColorValue(name.toStdString());
  if (!value) return QColor(Qt::transparent);
  return QColor(QString::fromUtf8(*value));
}

ContentModel* ContentModelForeign::create(QQmlEngine*, QJSEngine*) {
  auto* model = new ContentModel(vesk::shared::DefaultDistributedCenter());
  if (DeviceManager* manager = DeviceManager::shared()) {
    // The model is the context object, so the connection ends when the engine deletes it; the
    // manager is the sender, so the lambda cannot run after the manager is gone.
    QObject::connect(manager, &DeviceManager::connectedListChanged, model,
                     [model, manager] { model->setDevices(manager->connectedList()); });
    // The signal reports later changes alone; this call brings in the devices already connected.
    model->setDevices(manager->connectedList());
  }
  return model;
}

DeviceManager* DeviceManagerForeign::create(QQmlEngine*, QJSEngine*) {
  DeviceManager* manager = DeviceManager::shared();
  // Stops the engine from deleting a manager that the rest of the program still uses.
  if (manager) QJSEngine::setObjectOwnership(manager, QJSEngine::CppOwnership);
  return manager;
}

}  // namespace fdui
