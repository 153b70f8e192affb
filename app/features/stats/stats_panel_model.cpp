/*
 * Formats the shared notifier's sample for one panel and mirrors the expand preference. Samples
 * arrive as a forwarded signal, after which the getters read the notifier afresh; a toggle goes to
 * the preference and comes back through its subscription.
 */
#include "app/features/stats/stats_panel_model.h"

#include <algorithm>

#include "app/utils/formatters.h"

namespace app::features::stats {
namespace {

struct Binding {
  StatsProvider* provider = nullptr;
  ShowAllSidebarStats* show_all = nullptr;
};

Binding& Bound() {
  static Binding binding;
  return binding;
}

// The core's counters are signed; a negative one is shown as 0.
uint64_t Bytes(int64_t value) { return static_cast<uint64_t>(std::max<int64_t>(value, 0)); }

}  // namespace

void StatsPanelModel::Bind(StatsProvider* provider, ShowAllSidebarStats* show_all) {
  Bound() = Binding{provider, show_all};
}

StatsPanelModel::StatsPanelModel(QObject* parent) : QObject(parent) {
  if (Bound().provider != nullptr) {
    listener_ = Bound().provider->Listen();
    // The notifier's signal is passed straight on as this model's own, so no copy of the sample is
    // kept here.
    connection_ = QObject::connect(&listener_->notifier(), &StatsNotifier::stateChanged, this,
                                   &StatsPanelModel::statsChanged);
  }
  if (ShowAllSidebarStats* show_all = Bound().show_all) {
    expanded_ = show_all->Read();
    show_all_subscription_ = show_all->Listen([this](const bool& value) {
      if (value == expanded_) return;
      expanded_ = value;
      emit expandedChanged();
    });
  }
}

StatsPanelModel::~StatsPanelModel() {
  // The signal is cut before the listener goes, since dropping the last listener starts the
  // notifier's countdown.
  QObject::disconnect(connection_);
  show_all_subscription_.reset();
  listener_.reset();
}

const qcore::SystemInfo& StatsPanelModel::Sample() const {
  static const qcore::SystemInfo kEmpty;
  // After a rebuild the notifier still holds its previous sample, so has_value() decides, not
  // state().
  if (!listener_ || !listener_->notifier().has_value()) return kEmpty;
  return listener_->notifier().state();
}

QString StatsPanelModel::uplink() const { return utils::ByteFormatter::Speed(Bytes(Sample().uplink())); }
QString StatsPanelModel::downlink() const {
  return utils::ByteFormatter::Speed(Bytes(Sample().downlink()));
}
QString StatsPanelModel::uplinkTotal() const {
  return utils::ByteFormatter::Size(Bytes(Sample().uplink_total()));
}
QString StatsPanelModel::downlinkTotal() const {
  return utils::ByteFormatter::Size(Bytes(Sample().downlink_total()));
}

void StatsPanelModel::setExpanded(bool expanded) {
  if (ShowAllSidebarStats* show_all = Bound().show_all) {
    show_all->Notifier().Update(expanded);  // the listener brings the new value
    return;
  }
  // Without a bound preference the flag belongs to this panel alone and lasts as long as it does.
  if (expanded == expanded_) return;
  expanded_ = expanded;
  emit expandedChanged();
}

}  // namespace app::features::stats
