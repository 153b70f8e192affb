#include "app/features/common/common_singletons.h"

#include <cmath>
#include <cstdint>

#include "app/utils/formatters.h"
#include "app/utils/text_direction.h"

namespace app::features::common {
namespace {

// QML numbers are doubles; negative or non-finite ones count as zero.
uint64_t Bytes(double value) {
  if (!std::isfinite(value) || value <= 0) return 0;
  if (value >= 1.8446744073709552e19) return UINT64_MAX;
  return static_cast<uint64_t>(value);
}

}  // namespace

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
