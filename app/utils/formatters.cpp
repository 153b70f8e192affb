/*
 * Scales byte counts by powers of 1024 as doubles and prints them with a unit from one table;
 * dates go through a fixed US locale.
 */
#include "app/utils/formatters.h"

#include <QLocale>

#include <array>

namespace app::utils {
namespace {

constexpr std::array<const char*, 9> kUnits = {"B",   "KiB", "MiB", "GiB", "TiB",
                                                 "PiB", "EiB", "ZiB", "YiB"};
constexpr int kGiB = 3;

// At most two decimals, rounded, trailing zeros and point dropped.
QString Number(double value) {
  // QString::number ignores the default locale. Two fixed decimals guarantee a point, so trimming
  // zeros can't eat whole digits: 10.00 becomes 10.
  QString text = QString::number(value, 'f', 2);
  while (text.endsWith('0')) text.chop(1);
  if (text.endsWith('.')) text.chop(1);
  return text;
}

double InUnit(uint64_t bytes, int unit) {
  double value = static_cast<double>(bytes);
  for (int i = 0; i < unit; ++i) value /= 1024.0;
  return value;
}

QString Largest(uint64_t bytes) {
  // Steps up while the next unit still gives at least 1: 1536 stops at KiB, as 1536 bytes are
  // under 1 MiB. Zero stays in bytes.
  int unit = 0;
  while (unit + 1 < static_cast<int>(kUnits.size()) && InUnit(bytes, unit + 1) >= 1.0) ++unit;
  return Number(InUnit(bytes, unit)) + QLatin1String(kUnits[unit]);
}

}  // namespace

QString ByteFormatter::Size(uint64_t bytes) { return Largest(bytes); }

QString ByteFormatter::SizeGB(uint64_t bytes) {
  return Number(InUnit(bytes, kGiB)) + QLatin1String(kUnits[kGiB]);
}

QString ByteFormatter::SizeOf(uint64_t used, uint64_t total) {
  return SizeGB(used) + " / " + SizeGB(total);
}

QString ByteFormatter::Speed(uint64_t bytes_per_second) {
  return Largest(bytes_per_second) + "/s";
}

QString DateTimeFormatter::Format(const QDateTime& time) {
  static const QLocale us(QLocale::English, QLocale::UnitedStates);
  return us.toString(time, QStringLiteral("MMM d, yyyy HH:mm"));
}

}  // namespace app::utils
