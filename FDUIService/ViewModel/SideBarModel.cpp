/*
 * Presents the content model's devices as list rows and turns choices in the bar into page
 * changes. No rows are stored: rowCount and data read the content model on every call, and its
 * signals are passed on as a full reset when the devices change, or as a SelectedRole update when
 * the selection or page changes. The choose methods narrow the bar first and then ask the content
 * model to move, so the highlight follows from its signals and is not set here.
 */
#include "FDUIService/ViewModel/SideBarModel.h"

#include <algorithm>

namespace fdui {

std::string sideBarIconName(const vesk::shared::Device& device) {
  return std::string(vesk::shared::ToText(device.type)) + "_" + std::string(vesk::shared::imageName(device.connectionType));
}

bool showsNameBubble(bool allowPopover, bool hovered, bool expanded, bool windowActive) {
  return allowPopover && hovered && !expanded && windowActive;
}

// In a window 600 high, an entry at 100 gives 98, one at 580 is held at 552 and one at 0 gives 0.
// The max is applied last, so a window lower than the bubble gives 0, not a negative position.
int nameBubbleY(int entryY, int windowHeight) {
  const int top = entryY - kBubbleRaise;
  return std::max(0, std::min(top, windowHeight - kBubbleHeight));
}

SideBarModel::SideBarModel(QObject* parent) : QAbstractListModel(parent) {}

void SideBarModel::setContent(QObject* content) {
  auto* model = qobject_cast<ContentModel*>(content);
  if (model == content_) return;
  // Without this the former content model would go on resetting rows that no longer come from it.
  if (content_) disconnect(content_, nullptr, this, nullptr);
  beginResetModel();
  content_ = model;
  endResetModel();
  if (content_) {
    connect(content_, &ContentModel::devicesChanged, this, &SideBarModel::reset);
    connect(content_, &ContentModel::selectedDeviceChanged, this, &SideBarModel::selectionChanged);
    connect(content_, &ContentModel::selectedPageChanged, this, &SideBarModel::selectionChanged);
  }
  emit contentChanged();
}

void SideBarModel::setExpanded(bool expanded) {
  if (expanded == expanded_) return;
  expanded_ = expanded;
  emit expandedChanged();
}

int SideBarModel::rowCount(const QModelIndex& parent) const {
  if (parent.isValid() || !content_) return 0;
  return content_->deviceCount();
}

QVariant SideBarModel::data(const QModelIndex& index, int role) const {
  if (!content_ || !index.isValid() || index.row() >= content_->deviceCount()) return {};
  const auto& device = content_->devices()[static_cast<std::size_t>(index.row())];
  switch (role) {
    case TitleRole:
      return QString::fromStdString(device.name);
    case IconRole:
      return QString::fromStdString(sideBarIconName(device));
    case SelectedRole:
      // The device can stay selected while another page shows, so the page is tested as well.
      return content_->selectedPage() == Page::Device && content_->selectedDevice() &&
             SameDevice(*content_->selectedDevice(), device);
    default:
      return {};
  }
}

QHash<int, QByteArray> SideBarModel::roleNames() const {
  return {{TitleRole, "title"}, {IconRole, "icon"}, {SelectedRole, "selected"}};
}

void SideBarModel::chooseHome() {
  setExpanded(false);
  if (content_) content_->showHome();
}

void SideBarModel::chooseSetting() {
  setExpanded(false);
  if (content_) content_->showSetting();
}

void SideBarModel::chooseDevice(int row) {
  setExpanded(false);
  if (content_) content_->selectDeviceAt(row);
}

void SideBarModel::reset() {
  beginResetModel();
  endResetModel();
}

void SideBarModel::selectionChanged() {
  // With no rows, index(rowCount() - 1) would be an invalid index, which dataChanged must not
  // carry.
  if (rowCount() == 0) return;
  emit dataChanged(index(0), index(rowCount() - 1), {SelectedRole});
}

}  // namespace fdui
