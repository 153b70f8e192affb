#pragma once

// The editor's fixed knowledge of engine configurations: ready-made outbound objects, ready-made
// parts of outbound objects by dotted path, and the choice lists of some outbound values. The
// tables are read once from the package's resource file and never change; users of an entry take
// a copy of it.

#include <string>

#include "app/features/profile/details/json_editor/json_text.h"

namespace app::features::profile::details::json_editor {

class JsonEditorTemplates {
 public:
  // The tables of the resource file, decoded on first use.
  static const JsonEditorTemplates& Get();

  // Name to outbound object, in menu order.
  const Json& outbound_templates() const { return tables_["outboundTemplates"]; }
  // Dotted path to (template name to the members stored into the object at that path).
  const Json& path_templates() const { return tables_["pathTemplates"]; }
  // Dotted path of a value to its list of choice texts.
  const Json& value_choices() const { return tables_["valueChoices"]; }

 private:
  explicit JsonEditorTemplates(Json tables) : tables_(std::move(tables)) {}
  Json tables_;
};

}  // namespace app::features::profile::details::json_editor
