#pragma once

// Deprecation notes: features a configuration may still use but that a later engine release
// removes. Builders report a note when the configuration uses such a feature.

#include <string>
#include <string_view>

namespace tarvex::experimental::deprecated {

struct Note {
  std::string name;                // "geoip"
  std::string description;         // "geoip database"
  std::string deprecated_version;  // "1.8.0"
  std::string scheduled_version;   // the release that removes the feature
  std::string env_name;            // "GEOIP"
  std::string migration_link;      // documentation address, may be empty

  // Whether the removal is near: the scheduled release is at most one minor release after the
  // running engine's. Always false while the engine's version is not a semantic version (a
  // development build, "unknown").
  bool Impending() const;
  // The same against an explicit engine version text (without the leading "v"). A scheduled
  // release older than a final engine release means the note table itself is wrong: that is
  // reported on standard error as "invalid deprecated note: <name>" and gives false.
  bool ImpendingFor(std::string_view engine_version) const;

  // The current locale's deprecation message with the description and both versions.
  std::string Message() const;
  // "<description> is deprecated in Tarvex <deprecated> and will be removed in Tarvex
  // <scheduled>, checkout documentation for migration: <link>".
  std::string MessageWithLink() const;
};

// The engine's notes.
const Note& OptionBadMatchSource();
const Note& OptionGEOIP();
const Note& OptionGEOSITE();
const Note& OptionTUNAddressX();

}  // namespace tarvex::experimental::deprecated
