#pragma once

// The backup of both per-application lists: per list the packages the user selected and those
// the user deselected against the automatic list.
//
// The document is a JSON object {"include": {"selected": [...], "deselected": [...]},
// "exclude": {...}} indented by two spaces. The clipboard carries the document itself; the file
// carries the document encoded once more as one JSON string. Reading is lenient about absence
// and strict about kinds: a missing or null list or part is empty, anything else must be an
// object, or an array of strings.

#include <string>
#include <vector>

#include "tarvex/common/error.h"

namespace app::features::per_app_proxy {

struct PerAppProxyBackupMode {
  std::vector<std::string> selected;
  std::vector<std::string> deselected;
  friend bool operator==(const PerAppProxyBackupMode&, const PerAppProxyBackupMode&) = default;
};

struct PerAppProxyBackup {
  PerAppProxyBackupMode include;
  PerAppProxyBackupMode exclude;
  friend bool operator==(const PerAppProxyBackup&, const PerAppProxyBackup&) = default;

  // The document text (the clipboard form).
  std::string ToDocument() const;
  // The file form: the document text as one JSON string.
  std::string ToFileForm() const;
  static tarvex::Result<PerAppProxyBackup> FromDocument(const std::string& text);
  // The file's text must be one JSON string, whose text is read as a document.
  static tarvex::Result<PerAppProxyBackup> FromFileForm(const std::string& text);
};

}  // namespace app::features::per_app_proxy
