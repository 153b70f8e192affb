#pragma once

// The static pages of the extension test server: which file below the pages' folder a request
// target names. A target never leads out of the folder, whatever its form: ".." segments (also
// percent-encoded), encoded slashes or NULs, and symbolic links that point elsewhere are all
// "not found".

#include <filesystem>
#include <string_view>

#include "tarvex/common/error.h"

namespace core::cmd {

// Files above this size are not served.
inline constexpr uintmax_t kMaxStaticFile = 64 << 20;

// The regular file below `root` that `target` ("/a/b.html?x=1"; the query is ignored) names; a
// folder stands for its "index.html". Fails with "not found" for anything else.
tarvex::Result<std::filesystem::path> ResolveStaticFile(const std::filesystem::path& root,
                                                        std::string_view target);

// The content type for a served file, by its extension ("application/octet-stream" when
// unknown).
std::string_view StaticContentType(const std::filesystem::path& file);

}  // namespace core::cmd
