/*
 * Gives QML the byte, speed, date and text-direction helpers and the application's identity.
 * Numbers are first brought into the unsigned 64-bit range the formatters take. The identity sits
 * in one process-wide value, and the living AppInfo objects are listed so that a publish can
 * notify each of them.
 */
#include "app/features/common/common_singletons.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "app/utils/formatters.h"
#include "app/utils/text_direction.h"

namespace app::features::common {
namespace {

// QML numbers are doubles; negative or non-finite ones count as zero.
uint64_t Bytes(double value) {
  if (!std::isfinite(value) || value <= 0) return 0;
  // The bound is 2^64, one past the largest value that fits; converting it or more would be
  // undefined, so it saturates.
  if (value >= 1.8446744073709552e19) return UINT64_MAX;
  // The fraction is dropped, so 1023.9 counts as 1023.
  return static_cast<uint64_t>(value);
}

// UI thread only.
std::optional<core::app_info::AppInfoEntity>& Published() {
  static std::optional<core::app_info::AppInfoEntity> info;
  return info;
}

std::vector<AppInfo*>& Instances() {
  static std::vector<AppInfo*> instances;
  return instances;
}

}  // namespace

AppInfo::AppInfo(QObject* parent) : QObject(parent) { Instances().push_back(this); }

// Publish walks this list, so an object must leave it before it is gone.
AppInfo::~AppInfo() { std::erase(Instances(), this); }

void AppInfo::Publish(const core::app_info::AppInfoEntity& info) {
  // Stored before the signals go out, because bindings read the value again while `changed` is
  // being emitted.
  Published() = info;
  for (AppInfo* instance : Instances()) emit instance->changed();
}

QString AppInfo::presentVersion() const {
  return Published() ? QString::fromStdString(Published()->PresentVersion()) : QString();
}

QString AppInfo::userAgent() const {
  return Published() ? QString::fromStdString(Published()->UserAgent()) : QString();
}

Qt::LayoutDirection TextDirection::of(const QString& text) const {
  return utils::TextDirection(text);
}

bool TextDirection::isRightToLeft(const QString& text) const {
  return utils::TextDirection(text) == Qt::RightToLeft;
}

QString Formatters::size(double bytes) const { return utils::ByteFormatter::Size(Bytes(bytes)); }

QString Formatters::sizeGB(double bytes) const {
  return utils::ByteFormatter::SizeGB(Bytes(bytes));
}

QString Formatters::sizeOf(double used, double total) const {
  return utils::ByteFormatter::SizeOf(Bytes(used), Bytes(total));
}

QString Formatters::speed(double bytesPerSecond) const {
  return utils::ByteFormatter::Speed(Bytes(bytesPerSecond));
}

QString Formatters::dateTime(const QDateTime& time) const {
  return utils::DateTimeFormatter::Format(time);
}

}  // namespace app::features::common
