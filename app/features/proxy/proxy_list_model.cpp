#include "app/features/proxy/proxy_list_model.h"

#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "app/features/proxy/proxy_presentation.h"

namespace app::features::proxy {

ProxyRow MakeRow(const qcore::OutboundInfo& info, const std::string& selected_tag) {
  ProxyRow row;
  row.tag = QString::fromStdString(info.tag());
  row.title = QString::fromStdString(info.tag_display());
  row.type = QString::fromStdString(info.type());
  if (info.is_group()) {
    row.subtitle = QString::fromStdString(info.group_selected_outbound().tag_display()).trimmed();
  }
  row.delay = info.url_test_delay();
  row.delay_text = DelayText(row.delay);
  row.delay_level = static_cast<int>(DelayLevelOf(row.delay));
  row.flag = CountryFlagSource(info.ipinfo().country_code());
  row.organisation = QString::fromStdString(info.ipinfo().org());
  row.group = info.is_group();
  row.selected = !selected_tag.empty() && info.tag() == selected_tag;
  return row;
}

int ProxyListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant ProxyListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
  const ProxyRow& row = rows_[index.row()];
  switch (role) {
    case kTagRole: return row.tag;
    case kTitleRole: return row.title;
    case kTypeRole: return row.type;
    case kSubtitleRole: return row.subtitle;
    case kDelayRole: return row.delay;
    case kDelayTextRole: return row.delay_text;
    case kDelayLevelRole: return row.delay_level;
    case kFlagRole: return row.flag;
    case kOrganisationRole: return row.organisation;
    case kGroupRole: return row.group;
    case kSelectedRole: return row.selected;
    default: return {};
  }
}

QHash<int, QByteArray> ProxyListModel::roleNames() const {
  return {{kTagRole, "tag"},
          {kTitleRole, "title"},
          {kTypeRole, "type"},
          {kSubtitleRole, "subtitle"},
          {kDelayRole, "delay"},
          {kDelayTextRole, "delayText"},
          {kDelayLevelRole, "delayLevel"},
          {kFlagRole, "flag"},
          {kOrganisationRole, "organisation"},
          {kGroupRole, "isGroup"},
          {kSelectedRole, "selected"}};
}

void ProxyListModel::SetGroup(const qcore::OutboundGroup* group) {
  std::vector<ProxyRow> rows;
  if (group) {
    const std::string& selected = group->has_selected() ? group->selected().tag() : std::string();
    rows.reserve(group->items_size());
    for (const auto& item : group->items()) rows.push_back(MakeRow(item, selected));
  }
  SetRows(std::move(rows));
}

void ProxyListModel::SetRows(std::vector<ProxyRow> next) {
  if (Reorder(next)) return;
  // 1. Rows whose tag is gone, in runs from the end.
  std::unordered_set<QString> kept;
  kept.reserve(next.size());
  for (const auto& row : next) kept.insert(row.tag);
  for (int end = static_cast<int>(rows_.size()); end > 0;) {
    if (kept.count(rows_[end - 1].tag)) {
      --end;
      continue;
    }
    int first = end - 1;
    while (first > 0 && !kept.count(rows_[first - 1].tag)) --first;
    beginRemoveRows({}, first, end - 1);
    rows_.erase(rows_.begin() + first, rows_.begin() + end);
    endRemoveRows();
    end = first;
  }
  // 2. Position by position: the same tag is changed in place, a later row of the tag moves
  // here, else the row is inserted. Lists in the same order pass without a move; neighbouring
  // changed rows are reported as one range.
  int changed_first = -1;
  int changed_last = -1;
  auto flush = [&] {
    if (changed_first < 0) return;
    emit dataChanged(index(changed_first), index(changed_last));
    changed_first = changed_last = -1;
  };
  auto changed = [&](int row) {
    if (changed_first >= 0 && changed_last + 1 != row) flush();
    if (changed_first < 0) changed_first = row;
    changed_last = row;
  };
  for (int i = 0; i < static_cast<int>(next.size()); ++i) {
    const int size = static_cast<int>(rows_.size());
    if (i < size && rows_[i].tag == next[i].tag) {
      if (!(rows_[i] == next[i])) {
        rows_[i] = std::move(next[i]);
        changed(i);
      }
      continue;
    }
    flush();
    int from = -1;
    for (int j = i + 1; j < size; ++j) {
      if (rows_[j].tag == next[i].tag) {
        from = j;
        break;
      }
    }
    if (from >= 0) {
      beginMoveRows({}, from, from, {}, i);
      ProxyRow moved = std::move(rows_[from]);
      rows_.erase(rows_.begin() + from);
      rows_.insert(rows_.begin() + i, std::move(moved));
      endMoveRows();
      if (!(rows_[i] == next[i])) {
        rows_[i] = std::move(next[i]);
        emit dataChanged(index(i), index(i));
      }
    } else {
      beginInsertRows({}, i, i);
      rows_.insert(rows_.begin() + i, std::move(next[i]));
      endInsertRows();
    }
  }
  flush();
  // 3. What is left past the new end (repeated tags).
  if (rows_.size() > next.size()) {
    beginRemoveRows({}, static_cast<int>(next.size()), static_cast<int>(rows_.size()) - 1);
    rows_.resize(next.size());
    endRemoveRows();
  }
}

bool ProxyListModel::Reorder(std::vector<ProxyRow>& next) {
  if (next.size() != rows_.size()) return false;
  // The old position of each new row, taking repeated tags in order.
  std::unordered_map<QString, std::vector<int>> positions;
  positions.reserve(rows_.size());
  for (int i = static_cast<int>(rows_.size()) - 1; i >= 0; --i) positions[rows_[i].tag].push_back(i);
  std::vector<int> from(next.size());
  bool same_order = true;
  for (size_t i = 0; i < next.size(); ++i) {
    auto it = positions.find(next[i].tag);
    if (it == positions.end() || it->second.empty()) return false;
    from[i] = it->second.back();
    it->second.pop_back();
    same_order = same_order && from[i] == static_cast<int>(i);
  }
  if (!same_order) {
    // The same members in another order (a new sort, new delays): one layout change that
    // carries every kept index to its row's new place.
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    std::vector<int> to(rows_.size());
    for (size_t i = 0; i < from.size(); ++i) to[from[i]] = static_cast<int>(i);
    const QModelIndexList old_indexes = persistentIndexList();
    QModelIndexList new_indexes;
    new_indexes.reserve(old_indexes.size());
    for (const QModelIndex& index : old_indexes) new_indexes.push_back(this->index(to[index.row()]));
    std::vector<ProxyRow> moved(rows_.size());
    for (size_t i = 0; i < from.size(); ++i) moved[i] = std::move(rows_[from[i]]);
    rows_ = std::move(moved);
    changePersistentIndexList(old_indexes, new_indexes);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
  }
  // Changed rows, neighbours as one range.
  int first = -1;
  for (int i = 0; i <= static_cast<int>(next.size()); ++i) {
    const bool differs = i < static_cast<int>(next.size()) && !(rows_[i] == next[i]);
    if (differs) {
      rows_[i] = std::move(next[i]);
      if (first < 0) first = i;
    } else if (first >= 0) {
      emit dataChanged(index(first), index(i - 1));
      first = -1;
    }
  }
  return true;
}

}  // namespace app::features::proxy
