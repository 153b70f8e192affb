#pragma once

// The proxies grid's rows, one per member of the group in the order given. A new group is
// applied as a diff keyed by tag, never as a reset, so the grid keeps its position and its
// delegates while the core streams new lists: the same members in a new order are one layout
// change that carries every index along; otherwise rows are removed, moved and inserted; then
// the changed rows are reported in ranges.

#include <QAbstractListModel>
#include <QString>

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/quarnvpncore/group_list.h"

namespace app::features::proxy {

// A tile's data as the core sent it; the texts the tile shows are made when a delegate asks.
struct ProxyRow {
  std::string tag;
  std::string title;     // the shown tag
  std::string type;
  std::string subtitle;  // for a group member: its own choice's shown tag (trimmed when shown)
  int delay = 0;
  std::string country;
  std::string organisation;
  bool group = false;
  bool selected = false;
  friend bool operator==(const ProxyRow&, const ProxyRow&) = default;
};

class ProxyListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Role {
    kTagRole = Qt::UserRole + 1,
    kTitleRole,
    kTypeRole,
    kSubtitleRole,
    kDelayRole,
    kDelayTextRole,
    kDelayLevelRole,
    kFlagRole,
    kOrganisationRole,
    kGroupRole,
    kSelectedRole,
  };

  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // The group's members as rows (none for no group).
  void SetGroup(const quarnvpncore::GroupRow* group);
  void SetRows(std::vector<ProxyRow> rows);
  const std::vector<ProxyRow>& rows() const { return rows_; }

 private:
  // When the `size` new tags (`tag_of(i)`) are the old rows' in any order: the rows reordered
  // to them in one layout change (none when the order is the same), true; else false.
  template <class TagOf>
  bool Reorder(int size, const TagOf& tag_of);
  // The same for a group whose members the core listed as before, found by their places in the
  // core's list rather than by their tags' map; false when they are not the same.
  bool ReorderByPosition(const quarnvpncore::GroupRow& group);
  // Moves row `from_[i]` to `i` for every row, in one layout change that carries the kept
  // indexes along; `slots_[i]`, when set, is the tag map's entry to point at `i`.
  void MoveRows(int size);

  // Hashes and compares a tag by its text, so that a lookup needs no string of its own.
  struct TagHash {
    using is_transparent = void;
    size_t operator()(std::string_view tag) const { return std::hash<std::string_view>()(tag); }
  };

  std::vector<ProxyRow> rows_;
  // The row of each tag while `positions_valid_`: kept across lists of the same members, whose
  // reordering then only looks tags up and moves rows (`scratch_` and `slots_` are its room).
  std::unordered_map<std::string, int, TagHash, std::equal_to<>> positions_;
  bool positions_valid_ = false;
  std::vector<ProxyRow> scratch_;
  // The row of the member the core listed at each place, for the group shown (empty when the
  // rows came otherwise).
  std::vector<int> row_at_position_;
  std::vector<int*> slots_;
  std::vector<int> from_;
  std::vector<char> taken_;
};

// Sets the row to the member's data; true when anything changed.
bool FillRow(ProxyRow& row, const quarnvpncore::OutboundRow& info, std::string_view selected_tag);

}  // namespace app::features::proxy
