// What users type or paste into the JSON editor: a value field's text goes through the value input
// rule, the text editor's text through the strict decoding. A number read from a text prints back
// to a text that reads as the same number; a decoded document laid out by the text editor or
// copied decodes back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/features/profile/details/json_editor/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace editor = app::features::profile::details::json_editor;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string_view trimmed = editor::Trim(text);
  const editor::Json value = editor::ReadValueInput(trimmed);
  if (value.is_string()) {
    if (value.get<std::string>() != trimmed) std::abort();
  } else if (value.is_number()) {
    const editor::Json again = editor::ReadValueInput(editor::TextForm(value));
    if (again != value || again.type() != value.type()) std::abort();
  } else {
    std::abort();  // the rule gives text or numbers only
  }

  auto document = editor::DecodeStrict(text);
  if (!document.ok()) return 0;
  // Compared by their compact texts: member order and integer or real kinds count.
  const std::string compact = document->dump();
  auto laid_out = editor::DecodeStrict(editor::StringifyData(*document));
  if (!laid_out.ok() || laid_out->dump() != compact) std::abort();
  auto copied = editor::DecodeStrict(editor::CopyText(*document));
  if (!copied.ok() || copied->dump() != compact) std::abort();
  editor::OneLineText(*document);
  return 0;
}
