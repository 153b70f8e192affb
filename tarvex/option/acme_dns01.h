#pragma once

// `dns01_challenge` of the ACME block: a typed entry whose `provider` (left out when empty)
// selects the provider's record.

#include <string>

#include "tarvex/option/codec.h"

namespace tarvex::option {

struct ACMEDNS01AliDNSOptions {
  std::string access_key_id;
  std::string access_key_secret;
  std::string region_id;
  template <class V>
  void Fields(V& v) {
    v("access_key_id", access_key_id);
    v("access_key_secret", access_key_secret);
    v("region_id", region_id);
  }
};

struct ACMEDNS01CloudflareOptions {
  std::string api_token;
  template <class V>
  void Fields(V& v) {
    v("api_token", api_token);
  }
};

// "alidns" -> ACMEDNS01AliDNSOptions, "cloudflare" -> ACMEDNS01CloudflareOptions.
const TypeTable& ACMEDNS01Providers();

struct ACMEDNS01ChallengeOptions : SelectedRecord {
  std::string provider;

  // Reading: "unknown provider type: <provider>" outside the table, an empty one included.
  // Writing: "missing provider type" when empty, "unknown provider type: <provider>".
  Status UnmarshalJSON(const Json& j, JsonPath& path);
  Result<Json> MarshalJSON() const;
};

}  // namespace tarvex::option
