#pragma once

// The core's one log entry. `Log` joins its values (a space between two neighbours only when
// neither is a text), masks the result with the sensitive-text filter, echoes it unless it is a
// DEBUG entry with the debug flag off (to the engine's standard logger at debug level, and as
// "<level> <type> <text>" to standard output and standard error), and always publishes it to
// the log channel without waiting. `LogInterface` feeds the engine's log lines into it.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <google/protobuf/generated_enum_reflection.h>

#include "tarvex/log/values.h"
#include "tarvex/log/writer.h"
#include "v2/qcore/qcore.pb.h"

namespace core::v2::qcore {

// The core's debug flag (set by setup).
void SetDebug(bool on);
bool Debug();

// An enumeration value's name, or its number when it has none.
template <class E>
  requires google::protobuf::is_proto_enum<E>::value
std::string EnumText(E value) {
  const auto* descriptor = google::protobuf::GetEnumDescriptor<E>();
  if (const auto* v = descriptor->FindValueByNumber(static_cast<int>(value))) return v->name();
  return std::to_string(static_cast<int>(value));
}

namespace internal {

template <class T>
constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;

template <class T>
void AppendValue(std::string& out, const T& value) {
  if constexpr (google::protobuf::is_proto_enum<T>::value) {
    out += EnumText(value);
  } else {
    tarvex::log::internal::AppendValue(out, value);
  }
}

// Go's rule for printing operands one after the other: a space between two neighbours only
// when neither is a text.
template <class... V>
void Join(std::string& out, const V&... values) {
  bool first = true;
  bool previous_is_text = false;
  auto one = [&](const auto& value) {
    constexpr bool is_text = kIsText<std::decay_t<decltype(value)>>;
    if (!first && !previous_is_text && !is_text) out += ' ';
    AppendValue(out, value);
    first = false;
    previous_is_text = is_text;
  };
  (one(values), ...);
}

void Emit(::qcore::LogLevel level, ::qcore::LogType type, std::string text);

}  // namespace internal

template <class... V>
void Log(::qcore::LogLevel level, ::qcore::LogType type, const V&... values) {
  std::string text;
  internal::Join(text, values...);
  internal::Emit(level, type, std::move(text));
}

// The engine's platform log writer: colours off; each line goes to `Log` with type SERVICE and
// the engine's level mapped (fatal, error, warn, info, debug to FATAL..DEBUG; panic and trace,
// which have no name, to 5).
class LogInterface final : public tarvex::log::PlatformWriter {
 public:
  bool DisableColors() override { return true; }
  void WriteMessage(tarvex::log::Level level, std::string message) override;

  static ::qcore::LogLevel MapLevel(tarvex::log::Level level);
};

}  // namespace core::v2::qcore
