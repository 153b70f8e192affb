/*
 * Walks the arguments once from left to right, splits each flag into a name and an optional value,
 * and stops at the first positional argument. The first error ends the parse, and a repeated flag
 * overwrites its earlier value.
 */
#include "core/cmd/windows-helper/flags.h"

#include <string_view>

#include "core/v2/wininstall/owner.h"

namespace core::cmd::windows_helper {

namespace {

using tarvex::Error;
using tarvex::Result;

// The return value says whether the text was recognised, not what it means: "0" stores false and
// returns true. On failure `*out` is unchanged.
bool ParseBool(std::string_view text, bool* out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == t) return *out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == f) return *out = false, true;
  }
  return false;
}

}  // namespace

Result<HelperFlags> ParseFlags(const std::vector<std::string>& args) {
  HelperFlags flags;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // An empty argument or a lone "-" is positional.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {
      // Steps over "--" so that it does not become a positional argument itself.
      ++i;
      break;
    }
    std::string_view body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') return Error::New("bad flag syntax");
    std::string_view name = body;
    std::string_view value;
    bool has_value = false;
    // Only the first "=" splits, so "-pipe=a=b" gives the value "a=b".
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    if (name == "verify-install") {
      bool b = true;
      if (has_value && !ParseBool(value, &b)) return Error::New("invalid boolean flag");
      flags.verify_install = b;
      continue;
    }
    if (name != "pipe" && name != "owner" && name != "owner-start") {
      // Unknown flags and "-help" / "-h" alike.
      return Error::New("flag provided but not defined");
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return Error::New("flag needs an argument");
      // The next argument is taken whatever it looks like: "-pipe -owner" sets the pipe to
      // "-owner".
      value = args[++i];
    }
    if (name == "pipe") {
      flags.pipe = std::string(value);
    } else if (!core::v2::wininstall::ParseDecimal(
                   value, name == "owner" ? &flags.owner : &flags.owner_start)) {
      return Error::New("invalid value for flag");
    }
  }
  flags.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return flags;
}

}  // namespace core::cmd::windows_helper
