#include "zidi/Menu/DevicePowerListModel.h"

#include <algorithm>

#include <QColor>

#include "zidi/Menu/WindowAssets.h"

namespace zidi {
namespace {

QString FromView(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The longest common subsequence of two pid lists, as pairs of indexes (old, new) in order.
std::vector<std::pair<std::size_t, std::size_t>> CommonRows(const std::vector<PowerRow>& before,
                                                            const std::vector<PowerRow>& after) {
  const std::size_t n = before.size();
  const std::size_t m = after.size();
  std::vector<std::vector<std::size_t>> length(n + 1, std::vector<std::size_t>(m + 1, 0));
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      length[i][j] = before[i].pid == after[j].pid ? length[i + 1][j + 1] + 1
                                                   : std::max(length[i + 1][j], length[i][j + 1]);
    }
  }
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t i = 0, j = 0; i < n && j < m;) {
    if (before[i].pid == after[j].pid) {
      pairs.emplace_back(i++, j++);
    } else if (length[i + 1][j] >= length[i][j + 1]) {
      ++i;
    } else {
      ++j;
    }
  }
  return pairs;
}

}  // namespace

QVariant rowValue(const PowerRow& row, int role, const QString& lastPid) {
  using Role = DevicePowerListModel::Role;
  const PowerState& s = row.state;
  switch (role) {
    case Role::PidRole:
      return row.pid;
    case Qt::DisplayRole:
    case Role::NameRole:
      return row.name;
    case Role::BadgeTextRole:
      return FromView(connectionBadgeText(row.connectionType));
    case Role::ConnectionImageRole:
      return imageSource(FromView(vesk::shared::imageName(row.connectionType)));
    case Role::BatteryImageRole:
      return imageSource(QString::fromStdString(batteryImageName(s)));
    case Role::PowerTextRole:
      return QString::fromStdString(powerText(s.power));
    case Role::PowerTextColorRole:
      return isPowerTextRed(s.power, s.levels) ? QColor(Qt::red) : QColor(Qt::white);
    case Role::StatusTextRole: {
      const auto key = powerStatusKey(s);
      return key.empty() ? QString() : qtTrId(std::string(key).c_str());
    }
    case Role::ShowDetailRole:
      return showDetail(s.power, s.isAlive);
    case Role::DividerBelowRole:
      return row.pid != lastPid;
    default:
      return {};
  }
}

DevicePowerListModel::DevicePowerListModel(QObject* parent) : QAbstractListModel(parent) {}

void DevicePowerListModel::setRows(std::vector<PowerRow> rows) {
  const int countBefore = count();
  const auto common = CommonRows(rows_, rows);
  // Rows that left, from the back so the indexes ahead stay valid.
  std::vector<bool> kept(rows_.size(), false);
  for (const auto& [i, j] : common) kept[i] = true;
  for (std::size_t i = rows_.size(); i-- > 0;) {
    if (kept[i]) continue;
    beginRemoveRows({}, static_cast<int>(i), static_cast<int>(i));
    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(i));
    endRemoveRows();
  }
  // rows_ now holds the common rows in order; new rows go in where the new list has them.
  std::vector<bool> present(rows.size(), false);
  for (const auto& [i, j] : common) present[j] = true;
  for (std::size_t j = 0; j < rows.size(); ++j) {
    if (present[j]) {
      rows_[j] = rows[j];
      continue;
    }
    beginInsertRows({}, static_cast<int>(j), static_cast<int>(j));
    rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(j), rows[j]);
    endInsertRows();
  }
  if (!rows_.empty()) emit dataChanged(index(0), index(count() - 1));
  if (count() != countBefore) emit countChanged();
}

void DevicePowerListModel::updateState(int row, const PowerState& state) {
  if (row < 0 || row >= count()) return;
  rows_[static_cast<std::size_t>(row)].state = state;
  emit dataChanged(index(row), index(row));
}

int DevicePowerListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant DevicePowerListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= count()) return {};
  return rowValue(rows_[static_cast<std::size_t>(index.row())], role, rows_.back().pid);
}

QHash<int, QByteArray> DevicePowerListModel::roleNames() const {
  return {
      {PidRole, "pid"},
      {NameRole, "name"},
      {BadgeTextRole, "badgeText"},
      {ConnectionImageRole, "connectionImage"},
      {BatteryImageRole, "batteryImage"},
      {PowerTextRole, "powerText"},
      {PowerTextColorRole, "powerTextColor"},
      {StatusTextRole, "statusText"},
      {ShowDetailRole, "showDetail"},
      {DividerBelowRole, "dividerBelow"},
  };
}

}  // namespace zidi
