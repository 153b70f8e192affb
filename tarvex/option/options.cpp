#include "tarvex/option/options.h"

namespace tarvex::option {

Result<Options> ParseOptions(std::string_view text) {
  Options options;
  TVX_RETURN_IF_ERROR(ReadJsonText(text, options));
  options.raw_text = std::string(text);
  return options;
}

Result<std::string> WriteOptions(const Options& options, int indent) {
  return WriteJsonText(options, indent);
}

}  // namespace tarvex::option
