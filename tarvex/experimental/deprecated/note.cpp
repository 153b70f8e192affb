/*
 * Holds the deprecation notes, judges whether a removal is near and builds the message texts. Each
 * accessor creates its note on the first call and returns a reference to that same object from
 * then on. Nearness is judged from minor version numbers, and the wording comes from the current
 * locale, except in the fixed English text with the link.
 */
#include "tarvex/experimental/deprecated/note.h"

#include <cstdio>

#include "tarvex/common/badversion/version.h"
#include "tarvex/constant/documentation.h"
#include "tarvex/constant/version.h"
#include "tarvex/experimental/locale/locale.h"

namespace tarvex::experimental::deprecated {
namespace {

namespace badversion = common::badversion;

Note MakeNote(const char* name, const char* description, const char* deprecated,
              const char* scheduled, const char* env_name, const char* link_path) {
  // Filled by position, so the order must follow the fields of `Note`.
  return Note{name,      description, deprecated,
              scheduled, env_name,    std::string(constant::kDocumentationSite) + link_path};
}

}  // namespace

bool Note::Impending() const { return ImpendingFor(constant::kVersion); }

bool Note::ImpendingFor(std::string_view engine_version) const {
  if (scheduled_version.empty()) return false;
  // Checked before parsing, so texts such as "unknown" or "1.11" stop here.
  if (!badversion::IsValidSemver("v" + std::string(engine_version))) return false;
  badversion::ParsedVersion engine = badversion::Parse(engine_version);
  // For a removal in 1.12.0, engine 1.11.0 gives 1, which is near, and 1.10.0 gives 2, which is
  // not. Major numbers are not compared.
  int64_t distance = badversion::Parse(scheduled_version).minor - engine.minor;
  // A pre-release such as 1.13.0-alpha.2 passes this test with distance -1 and counts as impending
  // below.
  if (engine.prerelease_identifier.empty() && distance < 0) {
    // A final release past a note's removal date means the note should have gone with the
    // feature. Say so loudly but keep running: the configuration itself is not at fault.
    std::fprintf(stderr, "invalid deprecated note: %s\n", name.c_str());
    return false;
  }
  return distance <= 1;
}

std::string Note::Message() const {
  // A local copy, because `format` refers to one of its members until the message is built.
  locale::Locale current = locale::Current();
  const std::string& format =
      migration_link.empty() ? current.deprecated_message_no_link : current.deprecated_message;
  return locale::Format(format, {description, deprecated_version, scheduled_version});
}

std::string Note::MessageWithLink() const {
  return description + " is deprecated in Tarvex " + deprecated_version +
         " and will be removed in Tarvex " + scheduled_version +
         ", checkout documentation for migration: " + migration_link;
}

const Note& OptionBadMatchSource() {
  static const Note note =
      MakeNote("bad-match-source", "legacy match source rule item", "1.10.0", "1.11.0",
               "BAD_MATCH_SOURCE", "/deprecated/#match-source-rule-items-are-renamed");
  return note;
}

const Note& OptionGEOIP() {
  static const Note note = MakeNote("geoip", "geoip database", "1.8.0", "1.12.0", "GEOIP",
                                    "/migration/#migrate-geoip-to-rule-sets");
  return note;
}

const Note& OptionGEOSITE() {
  static const Note note = MakeNote("geosite", "geosite database", "1.8.0", "1.12.0", "GEOSITE",
                                    "/migration/#migrate-geosite-to-rule-sets");
  return note;
}

const Note& OptionTUNAddressX() {
  static const Note note =
      MakeNote("tun-address-x", "legacy tun address fields", "1.10.0", "1.12.0", "TUN_ADDRESS_X",
               "/migration/#tun-address-fields-are-merged");
  return note;
}

}  // namespace tarvex::experimental::deprecated
