/*
 * Resolves a request target in two stages: a lexical one that decodes the target and rebuilds it
 * segment by segment under the root, then one on disk that follows links and compares canonical
 * paths. The second stage is needed because text alone cannot show where a link leads. Refusals
 * share one error, so a caller cannot tell a missing file from a forbidden one. The content type
 * is a separate table lookup that never touches the disk.
 */
#include "core/cmd/static_files.h"

#include <algorithm>
#include <utility>

#include "tarvex/transport/http1/http1.h"

namespace core::cmd {

namespace fs = std::filesystem;

tarvex::Result<fs::path> ResolveStaticFile(const fs::path& root, std::string_view target) {
  const auto not_found = [] { return tarvex::Error::New("not found"); };
  // The cut comes before decoding, so an encoded "%3F" stays part of a file name instead of
  // starting a query.
  target = target.substr(0, target.find_first_of("?#"));
  auto decoded = tarvex::transport::http1::UnescapePath(target);
  if (!decoded.ok()) return not_found();
  // Decoded once: "%2e%2e" is "..", and "%252e" stays the file name "%2e".
  std::string_view rest = *decoded;
  fs::path path = root;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment == ".." || segment.find('\0') != std::string_view::npos ||
        segment.find('\\') != std::string_view::npos) {
      return not_found();
    }
    // A segment holds no slash, so `/=` appends to the path and does not replace it as an absolute
    // operand would.
    if (!segment.empty() && segment != ".") path /= segment;
  }
  std::error_code ec;
  if (fs::is_directory(path, ec)) path /= "index.html";
  // The file as the system finds it, links followed, must still lie below the folder.
  fs::path real = fs::canonical(path, ec);
  if (ec) return not_found();
  fs::path base = fs::canonical(root, ec);
  if (ec) return not_found();
  // Whole components are compared, not characters: for base "/x/html" and file "/x/html2/f.txt"
  // the walk stops at "html", before the base's end, and the file is refused.
  auto [base_end, real_end] = std::mismatch(base.begin(), base.end(), real.begin(), real.end());
  (void)real_end;
  if (base_end != base.end() || !fs::is_regular_file(real, ec)) return not_found();
  // A file of exactly 67108864 bytes still passes.
  if (fs::file_size(real, ec) > kMaxStaticFile || ec) return not_found();
  return real;
}

std::string_view StaticContentType(const fs::path& file) {
  static constexpr std::pair<std::string_view, std::string_view> kByExtension[] = {
      {".html", "text/html; charset=utf-8"},   {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},     {".json", "application/json"},
      {".map", "application/json"},            {".wasm", "application/wasm"},
      {".svg", "image/svg+xml"},               {".png", "image/png"},
      {".jpg", "image/jpeg"},                  {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},   {".woff2", "font/woff2"},
  };
  // Only the last extension counts, in its exact case: "archive.tar.gz" is looked up as ".gz".
  const std::string extension = file.extension().string();
  for (const auto& [ext, type] : kByExtension) {
    if (extension == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace core::cmd
