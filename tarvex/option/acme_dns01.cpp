/*
 * Reads and writes the DNS challenge entry by handing the provider table and one set of key and
 * error texts to the shared keyword-entry functions.
 */
#include "tarvex/option/acme_dns01.h"

#include "tarvex/option/typed_entry.h"

namespace tarvex::option {

namespace {
constexpr KeywordEntryKind kProviderKind{"provider", false,
                                         "unknown provider type: ", "missing provider type"};
}  // namespace

// Built on the first call; reading and writing share this table, so a provider added here is known
// to both.
const TypeTable& ACMEDNS01Providers() {
  static const TypeEntry kTypes[] = {
      RecordType<ACMEDNS01AliDNSOptions>("alidns"),
      RecordType<ACMEDNS01CloudflareOptions>("cloudflare"),
  };
  static const TypeTable kTable{kTypes};
  return kTable;
}

Status ACMEDNS01ChallengeOptions::UnmarshalJSON(const Json& j, JsonPath& path) {
  return ReadKeywordEntry(j, path, ACMEDNS01Providers(), kProviderKind, provider, options);
}

Result<Json> ACMEDNS01ChallengeOptions::MarshalJSON() const {
  return WriteKeywordEntry(ACMEDNS01Providers(), kProviderKind, provider, options);
}

}  // namespace tarvex::option
