#pragma once

// The proxies grid's rows, one per member of the group in the order given. A new group is
// applied as a diff keyed by tag, never as a reset, so the grid keeps its position and its
// delegates while the core streams new lists: the same members in a new order are one layout
// change that carries every index along; otherwise rows are removed, moved and inserted; then
// the changed rows are reported in ranges.

#include <QAbstractListModel>
#include <QString>

#include <vector>

#include "v2/qcore/qcore.pb.h"

namespace app::features::proxy {

struct ProxyRow {
  QString tag;
  QString title;     // the shown tag
  QString type;
  QString subtitle;  // for a group member: its own choice's shown tag, trimmed
  int delay = 0;
  QString delay_text;
  int delay_level = 0;  // `DelayLevel`
  QString flag;         // the country flag's image, "" for none
  QString organisation;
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
  void SetGroup(const qcore::OutboundGroup* group);
  void SetRows(std::vector<ProxyRow> rows);
  const std::vector<ProxyRow>& rows() const { return rows_; }

 private:
  // The same members in any order: reordered in one layout change, true; else false.
  bool Reorder(std::vector<ProxyRow>& next);

  std::vector<ProxyRow> rows_;
};

ProxyRow MakeRow(const qcore::OutboundInfo& info, const std::string& selected_tag);

}  // namespace app::features::proxy
