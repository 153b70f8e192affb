#include "tarvex/constant/path.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace tarvex::constant {
namespace {

std::string Getenv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value == nullptr ? std::string() : std::string(value);
}

// The XDG base-directory rules: a relative value is invalid and ignored.
std::string XdgDir(const char* variable, const std::string& home, const char* fallback) {
  std::string value = Getenv(variable);
  if (!value.empty() && value.front() == '/') return value;
  if (home.empty()) return {};
  return home + "/" + fallback;
}

std::vector<std::string> BuildResourceDirectories() {
  std::vector<std::string> dirs{"."};
  std::string home = Getenv("HOME");
  if (!home.empty()) dirs.push_back(home);
  for (std::string dir :
       {XdgDir("XDG_CONFIG_HOME", home, ".config"), XdgDir("XDG_CACHE_HOME", home, ".cache")}) {
    if (!dir.empty()) dirs.push_back(std::move(dir));
  }
  return dirs;
}

// Build the list while the program loads, so that it reflects the environment the process
// started with even if something changes the environment before the first search.
[[maybe_unused]] const bool kDirectoriesBuilt = !ResourceDirectories().empty();

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsRegularFile(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

const std::vector<std::string>& ResourceDirectories() {
  static const std::vector<std::string> dirs = BuildResourceDirectories();
  return dirs;
}

std::string ExpandEnv(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '$' || i + 1 == text.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    if (text[i + 1] == '{') {
      size_t close = text.find('}', i + 2);
      if (close == std::string_view::npos || close == i + 2) {
        out.push_back(c);  // "${" without a name and a closing brace stays as written
        ++i;
        continue;
      }
      out += Getenv(std::string(text.substr(i + 2, close - i - 2)));
      i = close + 1;
      continue;
    }
    size_t end = i + 1;
    while (end < text.size() && IsNameChar(text[end])) ++end;
    if (end == i + 1) {
      out.push_back(c);
      ++i;
      continue;
    }
    out += Getenv(std::string(text.substr(i + 1, end - i - 1)));
    i = end;
  }
  return out;
}

std::string JoinPath(const std::vector<std::string_view>& parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(part);
  }
  if (joined.empty()) return {};
  std::string clean = std::filesystem::path(joined).lexically_normal().string();
  // "a/b/" keeps its separator after normalising; a joined path never names a folder on purpose.
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? std::string(".") : clean;
}

FoundPath FindPath(std::string_view name) {
  std::string expanded = ExpandEnv(name);
  if (IsRegularFile(expanded)) return {expanded, true};
  for (const std::string& dir : ResourceDirectories()) {
    for (std::string candidate : {JoinPath({dir, "tarvex", expanded}), JoinPath({dir, expanded})}) {
      if (IsRegularFile(candidate)) return {std::move(candidate), true};
    }
  }
  return {expanded, false};
}

}  // namespace tarvex::constant
