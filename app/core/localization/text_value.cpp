/*
 * Turns argument values into text or numbers and passes a looked-up function's call on to the tree
 * it holds, where the arguments are checked.
 */
#include "app/core/localization/text_value.h"

#include <charconv>

#include "app/core/localization/generated/keys.h"
#include "app/core/localization/translations.h"

namespace app::core::localization {

QString TextArg::ToText() const {
  if (const auto* text = std::get_if<QString>(&value_)) return *text;
  if (const auto* number = std::get_if<std::int64_t>(&value_)) {
    return QString::number(static_cast<qlonglong>(*number));
  }
  // Shortest round-trip form, always with ASCII digits and a point.
  char buf[64];
  // The shortest form of a double takes at most 24 characters, so `buf` is large enough; 1e20
  // becomes `1e+20`.
  auto result = std::to_chars(buf, buf + sizeof buf, std::get<double>(value_));
  return QString::fromLatin1(buf, static_cast<qsizetype>(result.ptr - buf));
}

std::optional<double> TextArg::AsNumber() const {
  if (const auto* number = std::get_if<std::int64_t>(&value_)) {
    // Integers beyond 2^53 may be rounded here.
    return static_cast<double>(*number);
  }
  if (const auto* number = std::get_if<double>(&value_)) return *number;
  return std::nullopt;
}

std::optional<FormattedText> TextFunction::operator()(const NamedArgs& args) const {
  return root_->Call(key_index_, args);
}

std::vector<QString> TextFunction::argumentNames() const {
  // Names come from the key table, so they are the same in each locale.
  const KeyInfo& info = kKeyInfos[key_index_];
  std::vector<QString> names;
  for (int i = 0; i < info.arg_count; ++i) names.push_back(QString::fromUtf8(info.arg_names[i]));
  return names;
}

}  // namespace app::core::localization
