#pragma once

// The values the localisation tree hands out: argument values, rich-text spans with the
// caller's link builders, and what the lookup by key gives (nothing, a text or a function).

#include <QString>
#include <QStringView>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace app::core::localization {

// One argument of a text with arguments: a text, or a number that is put in its place in ASCII
// decimal digits without grouping.
class TextArg {
 public:
  TextArg(const QString& text) : value_(text) {}                       // NOLINT(runtime/explicit)
  TextArg(const char* text) : value_(QString::fromUtf8(text)) {}       // NOLINT(runtime/explicit)
  TextArg(int number) : value_(static_cast<std::int64_t>(number)) {}   // NOLINT
  TextArg(long number) : value_(static_cast<std::int64_t>(number)) {}  // NOLINT
  TextArg(long long number) : value_(static_cast<std::int64_t>(number)) {}  // NOLINT
  TextArg(double number) : value_(number) {}  // NOLINT(runtime/explicit)

  // The text form: texts as given (nothing escaped or trimmed), integers in decimal digits,
  // other numbers in their shortest form that reads back to the same value.
  QString ToText() const;
  // The value as a count of a plural text; nullopt for a text.
  std::optional<double> AsNumber() const;

 private:
  std::variant<QString, std::int64_t, double> value_;
};

// A rich-text span: its own text, and the child spans of a rich text. The tree makes plain
// spans (text only); a link builder of the caller makes a link span however it likes, and may
// use `link` to tell what a tap opens.
struct TextSpan {
  QString text;
  QString link;
  std::vector<TextSpan> children;

  bool operator==(const TextSpan&) const = default;
};
using RichText = TextSpan;
using LinkBuilder = std::function<TextSpan(const QString& link_text)>;

class Translations;

// The named arguments given to a function from the lookup by key.
using NamedArg = std::variant<TextArg, LinkBuilder>;
using NamedArgs = std::map<QString, NamedArg>;
using FormattedText = std::variant<QString, RichText>;

// A text with arguments, plural or rich text taken from the lookup by key. It keeps its tree
// alive, so it still answers after the locale has changed.
class TextFunction {
 public:
  TextFunction(std::shared_ptr<const Translations> root, int key_index)
      : root_(std::move(root)), key_index_(key_index) {}

  // The text or span; nothing when an argument is missing or of the wrong kind.
  std::optional<FormattedText> operator()(const NamedArgs& args) const;
  // The argument names in call order.
  std::vector<QString> argumentNames() const;

 private:
  std::shared_ptr<const Translations> root_;
  int key_index_;
};

// What the lookup by key gives: nothing, a text (possibly empty) or a function.
using TextValue = std::variant<std::monostate, QString, TextFunction>;

}  // namespace app::core::localization
