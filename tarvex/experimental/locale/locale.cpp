/*
 * Keeps one process-wide locale behind a mutex and fills in message templates. Readers get a copy
 * and SetCurrent replaces the whole value, so the two texts in one copy belong together.
 */
#include "tarvex/experimental/locale/locale.h"

#include <mutex>
#include <utility>

namespace tarvex::experimental::locale {
namespace {

std::mutex& CurrentMutex() {
  static std::mutex mu;
  return mu;
}

// Call with CurrentMutex held: the reference is to the shared value itself. It starts as a copy of
// Default(), so replacing it leaves the built-in texts intact.
Locale& CurrentLocale() {
  static Locale current = Default();
  return current;
}

}  // namespace

const Locale& Default() {
  static const Locale english{
      "%s is deprecated in Tarvex %s and will be removed in Tarvex %s please checkout "
      "documentation for migration.",
      "%s is deprecated in Tarvex %s and will be removed in Tarvex %s.",
  };
  return english;
}

Locale Current() {
  std::lock_guard lock(CurrentMutex());
  return CurrentLocale();
}

void SetCurrent(Locale locale) {
  std::lock_guard lock(CurrentMutex());
  CurrentLocale() = std::move(locale);
}

std::string Format(std::string_view format, const std::vector<std::string_view>& args) {
  // Our own substitution rather than printf: a locale's texts are data, never a format string
  // that could read past its arguments.
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == 's') {
        // The argument is appended without being scanned again, so a "%s" inside it stays as text.
        if (next < args.size()) out.append(args[next]);
        ++next;
        ++i;
        continue;
      }
      if (format[i + 1] == '%') {
        out.push_back('%');
        ++i;
        continue;
      }
    }
    out.push_back(format[i]);
  }
  return out;
}

}  // namespace tarvex::experimental::locale
