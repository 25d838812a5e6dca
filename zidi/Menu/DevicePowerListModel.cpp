/*
 * Presents the manager's records as a Qt list model for the battery window. Each published list is
 * compared with the rows already shown, and only the differences are announced as removals and
 * insertions, so delegates of devices that stay are kept. Between lists, an update of a record
 * announces its rows as changed. Values are not stored: data computes them from the live record
 * through kRoles, the table that also defines role ids and names.
 */
#include "zidi/Menu/DevicePowerListModel.h"

#include <algorithm>
#include <set>

#include <QColor>

#include "zidi/Menu/DevicePowerPresentation.h"
#include "zidi/Menu/WindowAssets.h"

namespace zidi {
namespace {

QString FromView(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The longest common subsequence of two lists' pids, as pairs of indexes (old, new) in order.
std::vector<std::pair<std::size_t, std::size_t>> CommonRows(const DevicePowerList& before, const DevicePowerList& after) {
  const std::size_t n = before.size();
  const std::size_t m = after.size();
  // length[i][j] is the size of the longest common subsequence of the tails that start at i and j.
  // The extra row and column of zeros stand for empty tails.
  std::vector<std::vector<std::size_t>> length(n + 1, std::vector<std::size_t>(m + 1, 0));
  // Filled from the back, because each cell needs its neighbours at i + 1 and j + 1. Testing
  // before the decrement lets the unsigned indexes stop at zero without wrapping.
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      length[i][j] = before[i]->pid() == after[j]->pid() ? length[i + 1][j + 1] + 1
                                                   : std::max(length[i + 1][j], length[i][j + 1]);
    }
  }
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  // Walks forward, skipping on the side that keeps the longer common tail. For old A B C and new B
  // C D, skipping A keeps 2 rows and skipping B keeps 1, so A is skipped and the pairs are (1,0)
  // and (2,1).
  for (std::size_t i = 0, j = 0; i < n && j < m;) {
    if (before[i]->pid() == after[j]->pid()) {
      pairs.emplace_back(i++, j++);
    } else if (length[i + 1][j] >= length[i][j + 1]) {
      ++i;
    } else {
      ++j;
    }
  }
  return pairs;
}

// The roles, in the order of their ids (Qt::UserRole + 1 on): the names the QML delegate reads
// and what each shows.
struct RoleRow {
  std::string_view name;
  // Takes the last row's pid as well, because the divider depends on the row's place in the list
  // and not on the record alone.
  QVariant (*value)(const DevicePower& record, const QString& lastPid);
};
// A row's position here is its role id, so the order matters: kNameRole expects "name" to stay
// second. The lambdas capture nothing, which lets them convert to plain function pointers.
constexpr RoleRow kRoles[] = {
    {"pid", [](const DevicePower& r, const QString&) -> QVariant { return r.pid(); }},
    {"name", [](const DevicePower& r, const QString&) -> QVariant { return r.name(); }},
    {"badgeText",
     [](const DevicePower& r, const QString&) -> QVariant { return FromView(connectionBadgeText(r.connectionType())); }},
    {"connectionImage",
     [](const DevicePower& r, const QString&) -> QVariant {
       return imageSource(FromView(vesk::shared::imageName(r.connectionType())));
     }},
    {"batteryImage",
     [](const DevicePower& r, const QString&) -> QVariant {
       return imageSource(QString::fromStdString(batteryImageName(r.state())));
     }},
    {"powerText",
     [](const DevicePower& r, const QString&) -> QVariant { return QString::fromStdString(powerText(r.state().power)); }},
    {"powerTextColor",
     [](const DevicePower& r, const QString&) -> QVariant {
       return isPowerTextRed(r.state().power, r.state().levels) ? QColor(Qt::red) : QColor(Qt::white);
     }},
    {"statusText",
     [](const DevicePower& r, const QString&) -> QVariant {
       const auto key = powerStatusKey(r.state());
       // An empty key means no status to show and gives an empty text. The copy into std::string
       // is needed because a string_view need not end in a null character.
       return key.empty() ? QString() : qtTrId(std::string(key).c_str());
     }},
    {"showDetail",
     [](const DevicePower& r, const QString&) -> QVariant { return showDetail(r.state().power, r.state().isAlive); }},
    {"dividerBelow", [](const DevicePower& r, const QString& lastPid) -> QVariant { return r.pid() != lastPid; }},
};
constexpr int kFirstRole = Qt::UserRole + 1;
constexpr int kNameRole = kFirstRole + 1;

}  // namespace

QVariant rowValue(const DevicePower& record, std::string_view role, const QString& lastPid) {
  for (const auto& row : kRoles) {
    if (row.name == role) return row.value(record, lastPid);
  }
  // An unknown role name gives an invalid QVariant.
  return {};
}

DevicePowerListModel::DevicePowerListModel(DevicePowerManager* manager, QObject* parent)
    : QAbstractListModel(parent), manager_(manager) {
  connect(manager_, &DevicePowerManager::devicesChanged, this, &DevicePowerListModel::publishList);
  // Signals report only later lists, so the current one is taken over here.
  publishList();
}

DevicePowerListModel::~DevicePowerListModel() { disconnectRecords(); }

int DevicePowerListModel::role(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kRoles); ++i) {
    if (kRoles[i].name == name) return kFirstRole + static_cast<int>(i);
  }
  // No real role has this value, as the ids start above Qt::UserRole.
  return -1;
}

void DevicePowerListModel::publishList() {
  disconnectRecords();
  const DevicePowerList& records = manager_->devices();
  const int countBefore = count();
  // With old rows A B C and new rows B C D, B and C are common: row 0 is removed, then D is
  // inserted at row 2.
  const auto common = CommonRows(records_, records);
  // Rows that left, from the back so the indexes ahead stay valid.
  std::vector<bool> kept(records_.size(), false);
  for (const auto& [i, j] : common) kept[i] = true;
  for (std::size_t i = records_.size(); i-- > 0;) {
    if (kept[i]) continue;
    // Qt requires each change of records_ to sit between its begin and end calls, with the row
    // numbers valid at that moment; views lose track of the rows otherwise.
    beginRemoveRows({}, static_cast<int>(i), static_cast<int>(i));
    records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(i));
    endRemoveRows();
  }
  // records_ now holds the common rows in order; new rows go in where the new list has them.
  std::vector<bool> present(records.size(), false);
  for (const auto& [i, j] : common) present[j] = true;
  // Going upwards, the rows before j already equal the new list when j is reached, so j is the
  // right index in both lists.
  for (std::size_t j = 0; j < records.size(); ++j) {
    if (present[j]) {
      // The same pid may now belong to another record object, so the pointer is replaced although
      // the row stays.
      records_[j] = records[j];
      continue;
    }
    beginInsertRows({}, static_cast<int>(j), static_cast<int>(j));
    records_.insert(records_.begin() + static_cast<std::ptrdiff_t>(j), records[j]);
    endInsertRows();
  }
  std::set<const DevicePower*> connected;
  for (const auto& record : records_) {
    // A record listed twice (two devices with one product id) is followed once and fills both rows.
    if (!connected.insert(record.get()).second) continue;
    // One update assigns all five fields; the row changes once, when all are in.
    const DevicePower* raw = record.get();
    recordConnections_.push_back(connect(raw, &DevicePower::updated, this, [this, raw] { publishRecord(raw); }));
  }
  // Refreshes all rows: a kept row may have a new record, and the row that was last may now need a
  // divider below it.
  if (!records_.empty()) emit dataChanged(index(0), index(count() - 1));
  // Sent once after all row changes, and not when removals and insertions cancel out.
  if (count() != countBefore) emit countChanged();
}

void DevicePowerListModel::publishRecord(const DevicePower* record) {
  // Checks every row, since a record listed twice has two rows to refresh.
  for (std::size_t i = 0; i < records_.size(); ++i) {
    if (records_[i].get() == record) emit dataChanged(index(static_cast<int>(i)), index(static_cast<int>(i)));
  }
}

void DevicePowerListModel::disconnectRecords() {
  for (const auto& connection : recordConnections_) disconnect(connection);
  recordConnections_.clear();
}

// The list is flat, so a valid parent, which is itself a row, has no children.
int DevicePowerListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant DevicePowerListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= count()) return {};
  // Views that ask only for the standard display text get the device's name.
  if (role == Qt::DisplayRole) role = kNameRole;
  const std::size_t at = static_cast<std::size_t>(role - kFirstRole);
  // Rejects ids on both sides of the table, such as Qt's other built-in roles, before kRoles is
  // indexed.
  if (role < kFirstRole || at >= std::size(kRoles)) return {};
  // The row check above also guarantees at least one record, which back() needs.
  return kRoles[at].value(*records_[static_cast<std::size_t>(index.row())], records_.back()->pid());
}

QHash<int, QByteArray> DevicePowerListModel::roleNames() const {
  QHash<int, QByteArray> names;
  for (std::size_t i = 0; i < std::size(kRoles); ++i) {
    // Uses the same id formula as role(), so names and ids agree for QML and for C++ callers.
    names.insert(kFirstRole + static_cast<int>(i),
                 QByteArray(kRoles[i].name.data(), static_cast<qsizetype>(kRoles[i].name.size())));
  }
  return names;
}

}  // namespace zidi
