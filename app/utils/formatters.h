#pragma once

// Byte sizes, transfer rates and dates as the user sees them, always in US English whatever the
// interface language: binary units (B, KiB, MiB, ... YiB) right after the number, at most two
// decimals with trailing zeros dropped, no digit grouping, a point as decimal separator.

#include <QDateTime>
#include <QString>

#include <cstdint>

namespace app::utils {

class ByteFormatter {
 public:
  // In the largest unit in which the size is at least 1 (bytes for 0): 1536 gives "1.5KiB".
  static QString Size(uint64_t bytes);
  // Always in GiB: 536870912 gives "0.5GiB".
  static QString SizeGB(uint64_t bytes);
  // "<used in GiB> / <total in GiB>".
  static QString SizeOf(uint64_t used, uint64_t total);
  // A rate in the largest unit in which it is at least 1 per second, then "/s".
  static QString Speed(uint64_t bytes_per_second);
};

class DateTimeFormatter {
 public:
  // "MMM d, y HH:mm", for example "Jan 5, 2025 14:07".
  static QString Format(const QDateTime& time);
};

}  // namespace app::utils
