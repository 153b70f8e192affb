#pragma once

// The texts of one language for the engine's user-facing messages.

#include <string>
#include <string_view>
#include <vector>

namespace tarvex::experimental::locale {

struct Locale {
  // Both are formats with three "%s" placeholders: the feature's description, the version that
  // deprecated it and the version that removes it.
  std::string deprecated_message;
  std::string deprecated_message_no_link;
};

// The built-in English texts.
const Locale& Default();

// The locale used for messages; the default one unless SetCurrent replaced it. Safe to call
// from any thread.
Locale Current();
void SetCurrent(Locale locale);

// `format` with each "%s" replaced by the next argument (missing arguments become empty) and
// "%%" by "%"; every other character is kept.
std::string Format(std::string_view format, const std::vector<std::string_view>& args);

}  // namespace tarvex::experimental::locale
