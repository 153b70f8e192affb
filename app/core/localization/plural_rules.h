#pragma once

// The cardinal plural resolver. It has built-in rules for the language codes "cs", "de", "en",
// "es", "fr", "it", "ja", "pl", "ru", "sv", "uk" and "vi" (of which "en", "es", "fr" and "ru"
// are written out; the others answer as "en"), and a fallback rule (1 is one, all else other)
// for any other code, which writes a notice to the console output each time it is asked.

#include <functional>
#include <string_view>

#include "app/core/localization/text_table.h"

namespace app::core::localization {

// The category the rule of `code` gives for the count `n`, before the zero form is considered.
PluralCategory PluralCategoryFor(std::string_view code, double n);

// The form to use for `n` among the forms a text gives (`present[category]`): the zero form
// for 0 when the text has one, else the rule's category, else the other form.
PluralCategory ChoosePluralForm(std::string_view code, double n,
                                const bool (&present)[kPluralCategoryCount]);

// True when `code` has a built-in rule.
bool HasBuiltInPluralRule(std::string_view code);

}  // namespace app::core::localization
