/*
 * Loads a document file into memory within a size bound, and converts between document text and
 * the Options record through the JSON codec.
 */
#include "tarvex/option/options.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tarvex::option {

namespace {

Error SystemError(int err) { return Error::FromCode(std::error_code(err, std::system_category())); }

}  // namespace

Result<std::string> ReadDocumentFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError(errno);
  std::string text;
  char block[64 * 1024];
  for (;;) {
    ssize_t n = read(fd, block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may overwrite errno, so the read error is saved first.
      int err = errno;
      close(fd);
      return SystemError(err);
    }
    if (n == 0) break;
    // Checked before appending, so the text never grows past the bound; a file of exactly 64 MiB
    // is still accepted.
    if (text.size() + static_cast<size_t>(n) > kMaxDocumentFileSize) {
      close(fd);
      return Error::New("file is larger than 64 MiB");
    }
    text.append(block, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

Result<Options> ParseOptions(std::string_view text) {
  Options options;
  TVX_RETURN_IF_ERROR(ReadJsonText(text, options));
  // Reached only after a successful read, so a refused document yields no record.
  options.raw_text = std::string(text);
  return options;
}

Result<std::string> WriteOptions(const Options& options, int indent, JsonTextStyle style) {
  return WriteJsonText(options, indent, style);
}

}  // namespace tarvex::option
