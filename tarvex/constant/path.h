#pragma once

// Finding resource files (GeoIP and geosite databases and the like) by name.

#include <string>
#include <string_view>
#include <vector>

namespace tarvex::constant {

// The folders searched for resource files, in order: ".", $HOME (when set and not empty), the
// user's configuration folder ($XDG_CONFIG_HOME, else $HOME/.config) and the user's cache
// folder ($XDG_CACHE_HOME, else $HOME/.cache), each when it can be determined. The list is
// built once, from the environment the process started with, and never changes.
const std::vector<std::string>& ResourceDirectories();

struct FoundPath {
  std::string path;
  bool found = false;
};

// Expands $NAME and ${NAME} in `name` (an unset variable becomes empty). Returns the expanded
// name itself when it is an existing regular file; otherwise the first existing regular file
// among dir/"tarvex"/name and dir/name for each resource directory in order. Folders never
// match. When nothing matches, returns the expanded name with found = false.
FoundPath FindPath(std::string_view name);

// $NAME and ${NAME} replaced by the variables' values; unset variables become empty. A "$"
// that starts neither form is kept.
std::string ExpandEnv(std::string_view text);

// The parts joined by "/" and cleaned lexically ("." and ".." parts and doubled separators
// resolved); empty parts are skipped. A part beginning with "/" does not restart the path.
std::string JoinPath(const std::vector<std::string_view>& parts);

}  // namespace tarvex::constant
