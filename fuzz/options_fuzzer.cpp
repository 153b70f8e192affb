// Engine configurations come from profiles and subscriptions. Any text must give a document or
// an error, never a crash; a document that reads must write, read back, and write again to the
// same text. The same bytes are also tried as a source rule-set file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarvex/option/options.h"
#include "tarvex/option/rule.h"

namespace option = tarvex::option;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto options = option::ParseOptions(text);
  if (!options.ok()) {
    if (options.error().message().empty()) std::abort();
  } else {
    auto written = option::WriteOptions(*options, -1);
    if (!written.ok()) std::abort();
    auto again = option::ParseOptions(*written);
    if (!again.ok()) std::abort();
    auto rewritten = option::WriteOptions(*again, -1);
    if (!rewritten.ok() || *rewritten != *written) std::abort();
  }

  option::PlainRuleSetCompat rule_set;
  if (option::ReadJsonText(text, rule_set).ok()) {
    auto written = option::WriteJsonText(rule_set);
    if (!written.ok()) std::abort();
    option::PlainRuleSetCompat again;
    if (!option::ReadJsonText(*written, again).ok()) std::abort();
    auto rewritten = option::WriteJsonText(again);
    if (!rewritten.ok() || *rewritten != *written) std::abort();
  }
  return 0;
}
