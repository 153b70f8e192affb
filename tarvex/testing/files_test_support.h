#pragma once

// Files and folders for tests: whole-file reads and writes, and a throw-away folder.

#include <string>

namespace tarvex::testing {

// The whole content of `path` (empty when it cannot be read).
std::string ReadText(const std::string& path);

// Replaces the content of `path` with `text`.
void WriteText(const std::string& path, const std::string& text);

// A new folder under the temporary directory, removed with everything in it with the object.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  // The path of `name` inside the folder.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace tarvex::testing
