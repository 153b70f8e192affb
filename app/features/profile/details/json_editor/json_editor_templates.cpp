/*
 * Decodes the JSON tables built into the program on the first call of Get and hands every caller
 * the same object; a missing or malformed resource aborts the process.
 */
#include "app/features/profile/details/json_editor/json_editor_templates.h"

#include <QFile>

#include <cstdlib>
#include <utility>

namespace app::features::profile::details::json_editor {

const JsonEditorTemplates& JsonEditorTemplates::Get() {
  static const JsonEditorTemplates* const templates = [] {
    QFile file(QStringLiteral(":/quarnvpn/json_editor/json_editor_templates.json"));
    if (!file.open(QIODevice::ReadOnly)) std::abort();  // the resource is linked in
    const QByteArray bytes = file.readAll();
    auto tables = DecodeStrict(std::string_view(bytes.constData(), bytes.size()));
    if (!tables.ok()) std::abort();
    // Never deleted, so references to the tables stay valid during static destruction.
    return new JsonEditorTemplates(std::move(*tables));
  }();
  return *templates;
}

}  // namespace app::features::profile::details::json_editor
