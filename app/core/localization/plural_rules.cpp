/*
 * Turns a count into a plural category in two steps: a language rule judges the number alone, then
 * ChoosePluralForm fits the result to the forms a text has. Counts are doubles, so fractions and
 * negative numbers get an answer too. No rule returns kZero; that form comes from the second step.
 */
#include "app/core/localization/plural_rules.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <string>

namespace app::core::localization {
namespace {

constexpr std::array<std::string_view, 12> kBuiltIn = {"cs", "de", "en", "es", "fr", "it",
                                                       "ja", "pl", "ru", "sv", "uk", "vi"};

// Infinity equals its own floor, so the finite check is what rejects it.
bool IsWhole(double n) { return std::floor(n) == n && std::isfinite(n); }

PluralCategory EnglishRule(double n) {
  return n == 1 ? PluralCategory::kOne : PluralCategory::kOther;
}

PluralCategory FrenchRule(double n) {
  double a = std::fabs(n);
  // Zero has to be caught here: it is also a multiple of 1000000 and would become kMany below. The
  // floor puts 1.5 with 1.
  if (a == 0 || std::floor(a) == 1) return PluralCategory::kOne;
  if (IsWhole(a) && std::fmod(a, 1000000) == 0) return PluralCategory::kMany;
  return PluralCategory::kOther;
}

PluralCategory RussianRule(double n) {
  double a = std::fabs(n);
  if (a == 0 || !IsWhole(a)) return PluralCategory::kOther;
  // Only the last two digits matter, so the remainder is taken before the cast, which keeps huge
  // counts within range. 112 leaves 2 and 12, misses kFew and ends as kMany.
  long long i = static_cast<long long>(std::fmod(a, 1000));
  long long m10 = i % 10;
  long long m100 = i % 100;
  if (m10 == 1 && m100 != 11) return PluralCategory::kOne;
  if (m10 >= 2 && m10 <= 4 && !(m100 >= 12 && m100 <= 14)) return PluralCategory::kFew;
  return PluralCategory::kMany;
}

}  // namespace

bool HasBuiltInPluralRule(std::string_view code) {
  for (std::string_view c : kBuiltIn) {
    if (c == code) return true;
  }
  return false;
}

PluralCategory PluralCategoryFor(std::string_view code, double n) {
  if (code == "fr") return FrenchRule(n);
  if (code == "ru") return RussianRule(n);
  if (!HasBuiltInPluralRule(code)) {
    std::string line =
        "plural rules: no rule for \"" + std::string(code) + "\", using the fallback rule\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  }
  return EnglishRule(n);
}

PluralCategory ChoosePluralForm(std::string_view code, double n,
                                const bool (&present)[kPluralCategoryCount]) {
  // The rule is fetched on every call, so the fallback notice comes once per text formed.
  PluralCategory category = PluralCategoryFor(code, n);
  if (n == 0 && present[static_cast<int>(PluralCategory::kZero)]) return PluralCategory::kZero;
  // kOther is returned without a look at `present`, so callers must be able to supply that form.
  if (!present[static_cast<int>(category)]) return PluralCategory::kOther;
  return category;
}

}  // namespace app::core::localization
