/*
 * Turns a group's members into list rows and tells the views what changed. SetGroup tries two
 * cheap routes first, ReorderByPosition and then Reorder, and after either one fills the rows in
 * place; when the members differ it builds new rows and hands them to SetRows for a diff by tag.
 * Both routes write a permutation into from_ and slots_, which MoveRows applies, so those vectors
 * have meaning within one call. row_at_position_ and positions_ are hints kept between lists, and
 * an entry is checked against rows_ when it is used.
 */
#include "app/features/proxy/proxy_list_model.h"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "app/features/proxy/proxy_presentation.h"

namespace app::features::proxy {

namespace {

// Assigns only what differs, keeping the strings' storage.
template <class T>
bool Assign(T& field, const T& value) {
  if (field == value) return false;
  field = value;
  return true;
}
// Equal texts; the short ones a row holds are compared in two words rather than by a call.
inline bool SameText(std::string_view a, std::string_view b) {
  const size_t size = a.size();
  if (size != b.size()) return false;
  // The first and last 8 bytes overlap and together cover the whole text: at size 11 they are
  // bytes 0-7 and 3-10, at size 8 the same word twice.
  if (size >= 8 && size <= 16) {
    uint64_t a1, a2, b1, b2;
    std::memcpy(&a1, a.data(), 8);
    std::memcpy(&b1, b.data(), 8);
    std::memcpy(&a2, a.data() + size - 8, 8);
    std::memcpy(&b2, b.data() + size - 8, 8);
    return a1 == b1 && a2 == b2;
  }
  // An 8-byte read would run past the end of such a text. Two empty texts are equal without their
  // data being read.
  if (size < 8) {
    for (size_t i = 0; i < size; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  return std::memcmp(a.data(), b.data(), size) == 0;
}
bool Assign(std::string& field, std::string_view value) {
  if (SameText(field, value)) return false;
  field.assign(value);
  return true;
}

}  // namespace

bool FillRow(ProxyRow& row, const quarnvpncore::OutboundRow& info,
             std::string_view selected_tag) {
  // `|=` does not short-circuit, so each field is brought up to date even after an earlier one has
  // changed.
  bool changed = false;
  changed |= Assign(row.tag, info.tag);
  changed |= Assign(row.title, info.tag_display);
  changed |= Assign(row.type, info.type);
  changed |= Assign(row.subtitle, info.is_group && info.group_selected_outbound
                                      ? info.group_selected_outbound->tag_display
                                      : std::string_view());
  changed |= Assign(row.delay, static_cast<int>(info.url_test_delay));
  changed |= Assign(row.country, info.ipinfo.country_code);
  changed |= Assign(row.organisation, info.ipinfo.org);
  changed |= Assign(row.group, info.is_group);
  // An empty selected tag means no selection, so a member whose own tag is empty is not marked by
  // it.
  changed |= Assign(row.selected, !selected_tag.empty() && info.tag == selected_tag);
  return changed;
}

int ProxyListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant ProxyListModel::data(const QModelIndex& index, int role) const {
  // The row bound is tested too, as an index may be older than the present rows.
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
  const ProxyRow& row = rows_[index.row()];
  switch (role) {
    case kTagRole: return QString::fromStdString(row.tag);
    case kTitleRole: return QString::fromStdString(row.title);
    case kTypeRole: return QString::fromStdString(row.type);
    // Trimmed here and not in the row, so that the diff compares the texts as the core sent them.
    case kSubtitleRole: return QString::fromStdString(row.subtitle).trimmed();
    case kDelayRole: return row.delay;
    case kDelayTextRole: return DelayText(row.delay);
    // Text and level are derived from the one stored delay: 900 gives "900" and level 2 (kMedium).
    case kDelayLevelRole: return static_cast<int>(DelayLevelOf(row.delay));
    case kFlagRole: return CountryFlagSource(row.country);
    case kOrganisationRole: return QString::fromStdString(row.organisation);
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

void ProxyListModel::SetGroup(const quarnvpncore::GroupRow* group) {
  const std::string_view selected = group && group->has_selected ? group->selected.tag : "";
  const int size = group ? static_cast<int>(group->items.size()) : 0;
  // The same members, in any order: rows are reordered and then filled in place, so a list
  // whose delays changed allocates nothing.
  if (group && (ReorderByPosition(*group) ||
                Reorder(size, [group](int i) { return group->items[i].tag; }))) {
    // Start of the open run of changed rows, -1 for none. The loop goes one step past the last row
    // to close a run that reaches the end: with 4 rows, of which 2 and 3 changed, the step i = 4
    // reports 2 to 3.
    int first = -1;
    for (int i = 0; i <= size; ++i) {
      if (i < size && FillRow(rows_[i], group->items[i], selected)) {
        if (first < 0) first = i;
      } else if (first >= 0) {
        emit dataChanged(index(first), index(i - 1));
        first = -1;
      }
    }
  } else {
    // Different members, repeated tags or no group: complete new rows are built and compared by
    // SetRows. With no group the vector is empty, which removes all rows.
    std::vector<ProxyRow> rows(size);
    for (int i = 0; i < size; ++i) FillRow(rows[i], group->items[i], selected);
    SetRows(std::move(rows));
  }
  // Where each member the core listed now shows, for the next list.
  row_at_position_.assign(size, -1);
  if (!group) return;
  for (int i = 0; i < size; ++i) {
    const uint32_t position = group->items[i].position;
    // A place out of range or used twice makes the table useless as a whole. Left empty, it fails
    // the size test in ReorderByPosition, and the next list is matched by tags.
    if (position >= static_cast<uint32_t>(size) || row_at_position_[position] >= 0) {
      row_at_position_.clear();
      break;
    }
    // Positions 2, 0, 1 for rows 0, 1, 2 give the table {1, 2, 0}.
    row_at_position_[position] = i;
  }
}

void ProxyListModel::SetRows(std::vector<ProxyRow> next) {
  if (Reorder(static_cast<int>(next.size()),
              [&next](int i) { return std::string_view(next[i].tag); })) {
    int first = -1;
    for (int i = 0; i <= static_cast<int>(next.size()); ++i) {
      if (i < static_cast<int>(next.size()) && !(rows_[i] == next[i])) {
        rows_[i] = std::move(next[i]);
        if (first < 0) first = i;
      } else if (first >= 0) {
        emit dataChanged(index(first), index(i - 1));
        first = -1;
      }
    }
    return;
  }
  // Both hints describe the rows as they stand now, so they are dropped before rows are removed,
  // moved or inserted.
  positions_valid_ = false;
  row_at_position_.clear();
  // 1. Rows whose tag is gone, in runs from the end.
  std::unordered_set<std::string> kept;
  kept.reserve(next.size());
  for (const auto& row : next) kept.insert(row.tag);
  // Going from the end keeps the numbers of the rows still to be visited valid. With A B C D and
  // B, C gone, D is passed, rows 1 to 2 go in one removal, and the scan resumes at A.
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
  // Extends the open range when the row follows it directly; otherwise the old range is reported
  // and a new one begins.
  auto changed = [&](int row) {
    if (changed_first >= 0 && changed_last + 1 != row) flush();
    if (changed_first < 0) changed_first = row;
    changed_last = row;
  };
  // After step i, rows 0 to i match the new list. Example: A C becoming C A D moves C to 0, finds
  // A in place at 1 and inserts D at 2.
  for (int i = 0; i < static_cast<int>(next.size()); ++i) {
    const int size = static_cast<int>(rows_.size());
    if (i < size && rows_[i].tag == next[i].tag) {
      if (!(rows_[i] == next[i])) {
        rows_[i] = std::move(next[i]);
        changed(i);
      }
      continue;
    }
    // Changes so far are reported before the move or insert, so that views get the signals in the
    // order the rows changed.
    flush();
    int from = -1;
    for (int j = i + 1; j < size; ++j) {
      if (rows_[j].tag == next[i].tag) {
        from = j;
        break;
      }
    }
    if (from >= 0) {
      // `from` is greater than `i`, so the row moves up and `i` is a valid destination for Qt,
      // which refuses a move onto the row's own place. The vector is changed between the begin and
      // end calls, as the model contract demands.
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
    // Old rows A A with a new list A: step 1 keeps both because the tag is still wanted, step 2
    // matches the first, and the second is removed here.
    beginRemoveRows({}, static_cast<int>(next.size()), static_cast<int>(rows_.size()) - 1);
    rows_.resize(next.size());
    endRemoveRows();
  }
}

template <class TagOf>
bool ProxyListModel::Reorder(int size, const TagOf& tag_of) {
  if (size != static_cast<int>(rows_.size())) return false;
  int same = 0;
  while (same < size && rows_[same].tag == tag_of(same)) ++same;
  // The common case of an unchanged order ends here, without the map and without a layout signal.
  if (same == size) return true;
  from_.resize(size);
  slots_.resize(size);
  // Rows in the equal prefix stay where they are, so their map entries need no update and get no
  // slot.
  for (int i = 0; i < same; ++i) {
    from_[i] = i;
    slots_[i] = nullptr;
  }
  // A map kept from earlier lists is checked against the rows as it is used; when it no longer
  // matches them it is made again, once.
  for (bool fresh = !positions_valid_;; fresh = true) {
    if (fresh) {
      // The old position of each row; repeated tags take the general path.
      positions_.clear();
      positions_.reserve(rows_.size());
      positions_valid_ = false;
      for (int i = 0; i < size; ++i) {
        if (!positions_.emplace(rows_[i].tag, i).second) return false;
      }
      positions_valid_ = true;
    }
    // Marks old rows already claimed, the prefix included. This keeps from_ a permutation: a tag
    // repeated in the new list would claim its row twice.
    taken_.assign(size, 0);
    for (int i = 0; i < same; ++i) taken_[i] = 1;
    bool matched = true;
    for (int i = same; i < size; ++i) {
      const std::string_view tag = tag_of(i);
      auto it = positions_.find(tag);
      // The bound comes first because the entry is used as an index right after it.
      if (it != positions_.end() && (it->second >= size || rows_[it->second].tag != tag)) {
        matched = false;  // a stale map
        break;
      }
      if (it == positions_.end() || taken_[it->second]) {
        if (fresh) return false;  // another set of members
        matched = false;
        break;
      }
      from_[i] = it->second;
      // Points into the map itself, so that MoveRows can update the entry without a second lookup.
      // The map must not be cleared or erased from before then.
      slots_[i] = &it->second;
      taken_[it->second] = 1;
    }
    if (matched) break;
    if (fresh) return false;
  }
  MoveRows(size);
  return true;
}

// Needs no hashing: the member's position gives its old row through row_at_position_. With the
// table {1, 2, 0} and new positions 0, 2, 1, from_ becomes {1, 0, 2}. Until MoveRows runs nothing
// but work vectors is written, so a false return leaves the rows as they were.
bool ProxyListModel::ReorderByPosition(const quarnvpncore::GroupRow& group) {
  const int size = static_cast<int>(group.items.size());
  if (size != static_cast<int>(rows_.size()) ||
      size != static_cast<int>(row_at_position_.size())) {
    return false;
  }
  from_.resize(size);
  // No slots here, so a move leaves positions_ behind the rows; Reorder notices that when it next
  // checks an entry.
  slots_.assign(size, nullptr);
  taken_.assign(size, 0);
  bool same = true;
  for (int i = 0; i < size; ++i) {
    const auto& item = group.items[i];
    if (item.position >= static_cast<uint32_t>(size)) return false;
    const int row = row_at_position_[item.position];
    // The tag decides: a position now held by another member ends this route.
    if (row < 0 || taken_[row] || !SameText(rows_[row].tag, item.tag)) return false;
    taken_[row] = 1;
    from_[i] = row;
    same &= row == i;
  }
  if (!same) MoveRows(size);
  return true;
}

void ProxyListModel::MoveRows(int size) {
  // One layout change that carries every kept index to its row's new place.
  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  // Read after the signal above, since its receivers may create persistent indexes of their own
  // while handling it.
  const QModelIndexList old_indexes = persistentIndexList();
  if (!old_indexes.isEmpty()) {
    std::vector<int> to(size);
    // The inverse of from_: with from_ = {0, 3, 1, 2}, `to` is {0, 2, 3, 1}, and an index kept on
    // row 3 goes to row 1.
    for (int i = 0; i < size; ++i) to[from_[i]] = i;
    QModelIndexList new_indexes;
    new_indexes.reserve(old_indexes.size());
    for (const QModelIndex& old : old_indexes) new_indexes.push_back(index(to[old.row()]));
    changePersistentIndexList(old_indexes, new_indexes);
  }
  scratch_.resize(size);
  for (int i = 0; i < size; ++i) {
    // Each row is moved from once, which holds because both callers make from_ a permutation.
    scratch_[i] = std::move(rows_[from_[i]]);
    if (slots_[i]) *slots_[i] = i;
  }
  // The swap leaves the old vector in scratch_, so its room serves the next reorder.
  rows_.swap(scratch_);
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

}  // namespace app::features::proxy
