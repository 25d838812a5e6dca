#pragma once
// The side bar's device entries (a list model over the content model's devices) and the rules of
// the bar: its two widths, which entry is highlighted, when the name bubble of a narrow device
// entry shows and where. The menu, home and setting entries are fixed in the view.
#include <QAbstractListModel>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include "FDUIService/ViewModel/ContentModel.h"

namespace fdui {

inline constexpr int kSideBarNarrowWidth = 48;
inline constexpr int kSideBarWideWidth = 280;
inline constexpr int kSideBarEntryHeight = 48;
inline constexpr int kBubbleWidth = 300;
inline constexpr int kBubbleHeight = 48;
inline constexpr int kBubbleRaise = 2;

// "<device type>_<connection picture>": keyboard_usb … mouse_wireless (a receiver-linked device
// shows the wireless picture).
std::string sideBarIconName(const vesk::shared::Device& device);

// The name bubble shows while the pointer is on a device entry of a narrow bar in the active
// window.
bool showsNameBubble(bool allowPopover, bool hovered, bool expanded, bool windowActive);
// The bubble's top edge for an entry whose top is at `entryY` in a window `windowHeight` high:
// 2 above the entry, kept inside the window (a window may not be placed on Wayland, so the
// bubble is part of the window).
int nameBubbleY(int entryY, int windowHeight);

class SideBarModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool expanded READ expanded WRITE setExpanded NOTIFY expandedChanged)
  Q_PROPERTY(int barWidth READ barWidth NOTIFY expandedChanged)
  Q_PROPERTY(QObject* content READ content WRITE setContent NOTIFY contentChanged)

 public:
  enum Role { TitleRole = Qt::UserRole + 1, IconRole, SelectedRole };

  explicit SideBarModel(QObject* parent = nullptr);

  QObject* content() const { return content_; }
  void setContent(QObject* content);
  bool expanded() const { return expanded_; }
  void setExpanded(bool expanded);
  int barWidth() const { return expanded_ ? kSideBarWideWidth : kSideBarNarrowWidth; }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // The menu entry toggles the width; every other entry narrows the bar and sets the page.
  Q_INVOKABLE void toggleMenu() { setExpanded(!expanded_); }
  Q_INVOKABLE void chooseHome();
  Q_INVOKABLE void chooseSetting();
  Q_INVOKABLE void chooseDevice(int row);

  Q_INVOKABLE bool bubbleShown(bool allowPopover, bool hovered, bool windowActive) const {
    return showsNameBubble(allowPopover, hovered, expanded_, windowActive);
  }
  Q_INVOKABLE int bubbleY(int entryY, int windowHeight) const { return nameBubbleY(entryY, windowHeight); }

 signals:
  void expandedChanged();
  void contentChanged();

 private:
  void reset();
  void selectionChanged();

  QPointer<ContentModel> content_;
  bool expanded_ = false;
};

}  // namespace fdui
